// Display formatting of times, sizes, speeds and durations for the resolved language.
import { translateFor } from './localization.js'

// Intl formatters are costly to make (a tenth of a millisecond each) and a view formats many
// values on every poll: one is made per locale and options, then reused.
const formatters = new Map()
function cachedFormatter(Kind, locale, options) {
  const key = `${Kind.name} ${locale} ${JSON.stringify(options)}`
  let made = formatters.get(key)
  if (!made) {
    made = new Kind(locale, options)
    formatters.set(key, made)
  }
  return made
}
export const dateTimeFormat = (locale, options) => cachedFormatter(Intl.DateTimeFormat, locale, options)
export const numberFormat = (locale, options) => cachedFormatter(Intl.NumberFormat, locale, options)

function parseDate(value) {
  if (value === null || value === undefined || value === '') return null
  const date = value instanceof Date ? value : new Date(value)
  return Number.isNaN(date.getTime()) ? null : date
}

export function formatTimestamp(value, language) {
  const date = parseDate(value)
  if (!date) return value
  const locale = language === 'zh-Hans' ? 'zh-CN' : language === 'zh-Hant' ? 'zh-TW' : 'en-US'
  return dateTimeFormat(locale, {
    month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hour12: locale === 'en-US',
  }).format(date)
}

export function formatRecentTime(value, language, now = new Date()) {
  const date = parseDate(value)
  if (!date) return translateFor('Not loaded', language)
  if (date.toDateString() !== now.toDateString()) return formatTimestamp(value, language)
  const locale = language === 'zh-Hans' ? 'zh-CN' : 'en-US'
  const time = dateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hour12: false }).format(date)
  return translateFor('Today {time}', language, { time })
}

export function formatCaptureDate(value, language) {
  const date = parseDate(value)
  if (!date) return translateFor('Unknown date', language)
  const locale = language === 'zh-Hans' ? 'zh-CN' : 'en'
  return dateTimeFormat(locale, { year: 'numeric', month: 'long', day: 'numeric' }).format(date)
}

export function formatCount(value, language) {
  const locale = language === 'zh-Hans' ? 'zh-CN' : 'en'
  const n = Math.max(0, Math.round(Number(value) || 0))
  return numberFormat(locale, { maximumFractionDigits: 0 }).format(n)
}

export function formatLogTime(value, language) {
  const text = typeof value === 'string' ? value : ''
  if (/^\d{2}:\d{2}:\d{2}/.test(text)) return text.slice(0, 8)
  const date = parseDate(text)
  if (!date) return '--:--:--'
  const locale = language === 'zh-Hans' ? 'zh-CN' : 'en-US'
  return dateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(date)
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function formatBytes(bytes, language = 'en') {
  let value = Number(bytes)
  if (!(value > 0)) return translateFor('0 B', language)
  let unit = 0
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024
    unit += 1
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`
}

// One decimal unless the value lies within 0.05 of a whole number.
function decimalFigure(value) {
  return Math.abs(value - Math.round(value)) < 0.05 ? String(Math.round(value)) : value.toFixed(1)
}

export function formatDecimalSize(bytes, language = 'en') {
  const value = Number(bytes)
  if (!Number.isFinite(value) || value <= 0) return '0 GB'
  const gb = value / 1e9
  if (gb < 0.1) return formatBytes(value, language)
  if (gb >= 1000) return `${decimalFigure(gb / 1000)} TB`
  return `${decimalFigure(gb)} GB`
}

export function formatSpeed(bytesPerSecond) {
  const value = Number(bytesPerSecond)
  if (!Number.isFinite(value) || value <= 0) return '0.0 M/s'
  const mib = value / 1048576
  return `${mib >= 10 ? mib.toFixed(0) : mib.toFixed(1)} M/s`
}

export function formatDuration(seconds, language = 'en') {
  const value = Number(seconds)
  if (!Number.isFinite(value) || value <= 0) return translateFor('under 1 min', language)
  if (value < 60) return translateFor('{seconds}s', language, { seconds: Math.max(1, Math.round(value)) })
  const minutes = Math.round(value / 60)
  if (minutes < 60) return translateFor('{minutes}m', language, { minutes })
  const hours = Math.floor(minutes / 60)
  const rest = minutes % 60
  return rest === 0
    ? translateFor('{hours}h', language, { hours })
    : translateFor('{hours}h {minutes}m', language, { hours, minutes: rest })
}
