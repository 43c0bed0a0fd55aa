// translate as the App has it, except that a text that is no catalogue key fails the test:
// it would show in English in every language.
import catalogue from '../../src/i18n/catalogue.json'
import { translateFor } from '../../src/i18n/localization.js'

const keys = new Set(catalogue.map((row) => row.en))

export function strictTranslate(language = 'en') {
  return (key, params) => {
    if (!keys.has(key)) throw new Error(`not a catalogue key: ${JSON.stringify(key)}`)
    return translateFor(key, language, params)
  }
}
