// English texts are their own translation keys; the two Chinese tables are built once from the
// catalogue, in its order.
import catalogue from './catalogue.json'

export const LANGUAGE_PREFERENCE_KEY = 'kestrova.languagePreference'

export const supportedLanguages = [
  { id: 'zh-Hans', nativeLabel: '简体中文', labelKey: 'Simplified Chinese', detailKey: 'Use Simplified Chinese inside Kestrova.' },
  { id: 'zh-Hant', nativeLabel: '繁體中文', labelKey: 'Traditional Chinese', detailKey: 'Use Traditional Chinese inside Kestrova.' },
  { id: 'en', nativeLabel: 'English', labelKey: 'English', detailKey: 'Use English inside Kestrova.' },
]

export const allowedLanguagePreferences = new Set(['system', 'en', 'zh-Hans', 'zh-Hant'])

export const simplifiedChineseTexts = new Map()
export const traditionalChineseTexts = []
export const keyPosition = new Map()

for (const row of catalogue) {
  if (keyPosition.has(row.en)) continue
  keyPosition.set(row.en, traditionalChineseTexts.length)
  traditionalChineseTexts.push(row['zh-Hant'] ?? null)
  if (row['zh-Hans'] != null) simplifiedChineseTexts.set(row.en, row['zh-Hans'])
}

export function platformLanguages() {
  if (typeof navigator === 'undefined') return []
  const list = Array.isArray(navigator.languages) ? navigator.languages.filter((value) => value) : []
  if (list.length > 0) return list
  return navigator.language ? [navigator.language] : []
}

export function resolveLanguage(preference, languages = platformLanguages()) {
  if (preference !== 'system') return preference
  const first = (languages ?? []).find((value) => typeof value === 'string' && value !== '') ?? 'en'
  const tag = first.toLowerCase()
  if (['zh-hant', 'zh-tw', 'zh-hk', 'zh-mo'].some((prefix) => tag.startsWith(prefix))) return 'zh-Hant'
  if (tag === 'zh' || ['zh-hans', 'zh-cn', 'zh-sg', 'zh-my'].some((prefix) => tag.startsWith(prefix))) return 'zh-Hans'
  return 'en'
}

export function readLanguagePreference(storage = globalThis.localStorage) {
  try {
    const value = storage?.getItem(LANGUAGE_PREFERENCE_KEY)
    if (!value || !allowedLanguagePreferences.has(value)) return 'system'
    return value === 'system' ? resolveLanguage('system') : value
  } catch {
    return 'system'
  }
}

export function writeLanguagePreference(preference, storage = globalThis.localStorage) {
  try {
    storage?.setItem(LANGUAGE_PREFERENCE_KEY, preference)
  } catch {
    // The language in use stays; only the stored choice is lost.
  }
}

const PLURAL = /\b([A-Za-z]+)\(s\)/g
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g

export function translateFor(key, language, params = {}) {
  const simplified = simplifiedChineseTexts.get(key) ?? key
  let text = key
  if (language === 'zh-Hans') text = simplified
  else if (language === 'zh-Hant') {
    const position = keyPosition.get(key)
    text = position === undefined ? key : (traditionalChineseTexts[position] ?? key)
  }
  if (language === 'en' && params.count !== undefined) {
    const n = typeof params.count === 'number' ? params.count : Number(params.count)
    if (Number.isFinite(n)) text = text.replace(PLURAL, (_match, word) => (n === 1 ? word : `${word}s`))
  }
  return text.replace(PLACEHOLDER, (match, name) => {
    const value = params[name]
    return value === undefined || value === null ? match : String(value)
  })
}
