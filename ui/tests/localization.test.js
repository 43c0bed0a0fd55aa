import { describe, expect, it } from 'vitest'
import {
  keyPosition, LANGUAGE_PREFERENCE_KEY, readLanguagePreference, resolveLanguage, simplifiedChineseTexts,
  traditionalChineseTexts, translateFor, writeLanguagePreference,
} from '../src/i18n/localization.js'
import { formatBytes, formatDecimalSize, formatDuration, formatLogTime, formatRecentTime, formatSpeed, formatTimestamp } from '../src/i18n/formatters.js'

function memoryStorage(initial = {}, failing = false) {
  const data = { ...initial }
  return {
    data,
    getItem: (key) => { if (failing) throw new Error('denied'); return key in data ? data[key] : null },
    setItem: (key, value) => { if (failing) throw new Error('denied'); data[key] = value },
  }
}

describe('resolveLanguage', () => {
  it.each([
    [['zh-HK', 'en'], 'zh-Hant'], [['zh-Hant-TW'], 'zh-Hant'], [['zh-MO'], 'zh-Hant'],
    [['zh'], 'zh-Hans'], [['zh-SG'], 'zh-Hans'], [['zh-Hans-HK'], 'zh-Hans'], [['zh-CN'], 'zh-Hans'],
    [['zh_TW'], 'en'], [['ja-JP', 'zh-CN'], 'en'], [['', 'zh-TW'], 'zh-Hant'], [[], 'en'],
  ])('system with %j → %s', (languages, expected) => {
    expect(resolveLanguage('system', languages)).toBe(expected)
  })

  it('keeps an explicit preference', () => {
    expect(resolveLanguage('zh-Hant', ['en-US'])).toBe('zh-Hant')
  })
})

describe('language preference storage', () => {
  it.each([
    [{ [LANGUAGE_PREFERENCE_KEY]: 'zh-Hans' }, 'zh-Hans'],
    [{ [LANGUAGE_PREFERENCE_KEY]: 'fr' }, 'system'],
    [{ [LANGUAGE_PREFERENCE_KEY]: '' }, 'system'],
    [{}, 'system'],
  ])('reads %j as %s', (data, expected) => {
    expect(readLanguagePreference(memoryStorage(data))).toBe(expected)
  })

  it('reads a stored "system" as the language it resolves to now', () => {
    expect(readLanguagePreference(memoryStorage({ [LANGUAGE_PREFERENCE_KEY]: 'system' }))).toBe(resolveLanguage('system'))
  })

  it('treats a failing storage as "system" and ignores a failed write', () => {
    const storage = memoryStorage({}, true)
    expect(readLanguagePreference(storage)).toBe('system')
    expect(() => writeLanguagePreference('en', storage)).not.toThrow()
  })
})

describe('translateFor', () => {
  it.each([
    ['{count} item(s)', 'en', { count: 1 }, '1 item'],
    ['{count} item(s)', 'en', { count: '2' }, '2 items'],
    ['{count} item(s)', 'en', {}, '{count} item(s)'],
    ['{count} backup space(s)', 'en', { count: 0 }, '0 backup spaces'],
    ['{count} backup space(s)', 'zh-Hans', { count: 3 }, '3 个备份空间'],
    ['{count} backup space(s)', 'zh-Hant', { count: 3 }, '3 個備份空間'],
    ['Version {version} is ready to install.', 'en', {}, 'Version {version} is ready to install.'],
    ['Version {version} is ready to install.', 'en', { version: null }, 'Version {version} is ready to install.'],
    ['{label} copied.', 'en', { label: 'Device(s) list', count: 2 }, 'Device(s) list copied.'],
    ['Photos and videos', 'zh-Hant', {}, '照片和影片'],
    ['A key nobody wrote', 'zh-Hant', {}, 'A key nobody wrote'],
    ['Overview', 'zh-Hant', {}, '總覽'],
  ])('%s in %s', (key, language, params, expected) => {
    expect(translateFor(key, language, params)).toBe(expected)
  })

  it('looks Traditional texts up by the key position of the Simplified table', () => {
    const key = 'Interface language'
    expect(traditionalChineseTexts[keyPosition.get(key)]).toBe('介面語言')
    expect(simplifiedChineseTexts.get(key)).toBe('界面语言')
  })
})

describe('formatters', () => {
  it.each([
    [formatBytes(1536), '1.5 KB'], [formatBytes(10240), '10 KB'], [formatBytes(0), '0 B'], [formatBytes(-5), '0 B'],
    [formatBytes(512), '512 B'], [formatBytes(2147483648), '2.0 GB'], [formatBytes(5 * 1024 ** 5), '5120 TB'],
    [formatDecimalSize(1e9), '1 GB'], [formatDecimalSize(2.4e9), '2.4 GB'], [formatDecimalSize(1.99e12), '2 TB'],
    [formatDecimalSize(5e7), '48 MB'], [formatDecimalSize(5e6), '4.8 MB'], [formatDecimalSize(0), '0 GB'], [formatDecimalSize(NaN), '0 GB'],
    [formatSpeed(0), '0.0 M/s'], [formatSpeed(1048576 * 2.5), '2.5 M/s'], [formatSpeed(1048576 * 12.4), '12 M/s'],
    [formatDuration(0), 'under 1 min'], [formatDuration(59.4), '59s'], [formatDuration(0.2), '1s'], [formatDuration(3600), '1h'],
    [formatDuration(5400), '1h 30m'], [formatDuration(600), '10m'],
    [formatLogTime('12:34:56 receiver started'), '12:34:56'], [formatLogTime('nonsense'), '--:--:--'],
    [formatTimestamp('not a date', 'en'), 'not a date'], [formatRecentTime('', 'en'), 'Not loaded'],
  ])('%s is %s', (actual, expected) => {
    expect(actual).toBe(expected)
  })

  it('formats a time of today as "Today"', () => {
    const now = new Date()
    expect(formatRecentTime(now.toISOString(), 'zh-Hans', now)).toMatch(/^今天 \d{2}:\d{2}$/)
  })

  it('uses a 12-hour clock only in English', () => {
    const iso = '2024-05-02T15:04:00Z'
    expect(formatTimestamp(iso, 'en')).toMatch(/AM|PM/)
    expect(formatTimestamp(iso, 'zh-Hans')).not.toMatch(/AM|PM|上午|下午/)
  })
})
