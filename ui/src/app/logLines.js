// Reading receiver log lines for the log panels: time, level, source and message of a line,
// the level a receiver line implies by its words, and the category the compact panel shows.
import { dateTimeFormat } from '../i18n/formatters.js'

export const LOG_LEVELS = ['INFO', 'WARN', 'ERROR', 'DEBUG']

const TIME_FIRST = /^(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\s+(TRACE|DEBUG|INFO|WARN|WARNING|ERROR)\s+(\S+)\s+([\s\S]*)$/
const RECEIVER_FORM = /^\[([^\]]*)\]\s+([A-Za-z0-9_.-]+)\s*([\s\S]*)$/
const CLOCK_TIME = /^\d{2}:\d{2}:\d{2}(?:\.\d+)?$/

// Letters, digits and "_" make up words, so "upload_failed" holds no word "failed".
const WORD = '[\\p{L}\\p{N}_]'
const wholeWords = (words) => new RegExp(`(?<!${WORD})(?:${words.join('|')})(?!${WORD})`, 'u')
const wordStarts = (words) => new RegExp(`(?<!${WORD})(?:${words.join('|')})`, 'u')
const wordEnds = (words) => new RegExp(`(?:${words.join('|')})(?!${WORD})`, 'u')

const ERROR_WORDS = wholeWords(['error', 'failed', 'failure', 'denied', 'rejected', 'panic'])
const WARN_WORDS = wholeWords(['warn', 'warning', 'retry', 'jitter', 'timeout', 'attention'])
const DEBUG_WORDS = wholeWords(['debug', 'trace'])

export function derivedLogLevel(source, message) {
  const text = `${source} ${message}`.toLocaleLowerCase()
  if (ERROR_WORDS.test(text)) return 'ERROR'
  if (WARN_WORDS.test(text)) return 'WARN'
  if (DEBUG_WORDS.test(text)) return 'DEBUG'
  return 'INFO'
}

const LEVEL_OF_WORD = { TRACE: 'DEBUG', WARNING: 'WARN' }

// "HH:MM:SS" stays; a date becomes the local time with milliseconds; anything else stays as it is.
export function logTimeText(text, language) {
  if (CLOCK_TIME.test(text)) return text
  const at = new Date(text)
  if (text.trim() === '' || Number.isNaN(at.getTime())) return text
  const clock = dateTimeFormat(language === 'zh-Hans' ? 'zh-CN' : 'en-US', {
    hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23',
  }).format(at)
  return `${clock}.${String(at.getMilliseconds()).padStart(3, '0')}`
}

// "net.monitor" is shown as "net · monitor".
export function logSourceText(source) {
  const dot = source.indexOf('.')
  if (dot <= 0 || source.lastIndexOf('.') === source.length - 1) return source
  return `${source.slice(0, dot)} · ${source.slice(dot + 1)}`
}

// One line as the panels hold it; the source is kept as written (logSourceText shows it).
export function parseLogLine(line, index, language = 'en') {
  const id = `${index}-${line}`
  const timeFirst = TIME_FIRST.exec(line)
  if (timeFirst) {
    const [, time, word, source, message] = timeFirst
    return { id, time: logTimeText(time, language), level: LEVEL_OF_WORD[word] ?? word, source, message }
  }
  const receiver = RECEIVER_FORM.exec(line)
  if (receiver) {
    const [, time, event, message] = receiver
    return { id, time: logTimeText(time, language), level: derivedLogLevel(event, message), source: event, message }
  }
  return { id, time: '--:--:--', level: derivedLogLevel('Kestrova', line), source: 'Kestrova', message: line }
}

const CATEGORY_RULES = [
  ['verify', (text) => wordStarts(['verify']).test(text) || /sha-?256/.test(text) || wordEnds(['checksum']).test(text)],
  ['retry', (text) => wordStarts(['retry']).test(text) || /resume|jitter/.test(text) || wordEnds(['timeout']).test(text)],
  ['failed', (text, level) => level === 'ERROR' || wordStarts(['failed']).test(text) || wordEnds(['failure']).test(text)],
  ['connection', (text) => wordStarts(['pair']).test(text) || text.includes('device.connect') || wordEnds(['session']).test(text)],
  ['receive', (text) => wordStarts(['receiver']).test(text) || /chunk|upload/.test(text) || wordEnds(['backup']).test(text)],
  ['warning', (_text, level) => level === 'WARN'],
  ['debug', (_text, level) => level === 'DEBUG'],
]

// The compact panel's word for a parsed line: a label key of the panel.
export function logCategory(entry) {
  const text = `${entry.source} ${entry.message}`.toLocaleLowerCase()
  return CATEGORY_RULES.find(([, test]) => test(text, entry.level))?.[0] ?? 'info'
}
