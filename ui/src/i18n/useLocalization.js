// The App's language state: the stored preference, the language it resolves to and translate().
import { computed, ref, watch } from 'vue'
import { readLanguagePreference, resolveLanguage, supportedLanguages, translateFor, writeLanguagePreference } from './localization.js'

export function useLocalization() {
  const languagePreference = ref(readLanguagePreference())
  const languageRevision = ref(0)
  const language = computed(() => {
    void languageRevision.value // a "system" preference follows the platform's list
    return resolveLanguage(languagePreference.value)
  })

  const translate = (key, params) => translateFor(key, language.value, params)

  const languageOptions = computed(() => supportedLanguages.map((entry) => ({
    ...entry, label: entry.nativeLabel, detail: translate(entry.detailKey),
  })))

  function handleLanguageChange() {
    languageRevision.value += 1
  }

  function storeLanguagePreference() {
    writeLanguagePreference(languagePreference.value)
  }

  function reloadLanguagePreference() {
    languagePreference.value = readLanguagePreference()
  }

  watch(language, (value) => {
    if (typeof document !== 'undefined') document.documentElement.setAttribute('lang', value)
  }, { immediate: true })

  return {
    languagePreference, languageRevision, language, languageOptions, translate,
    handleLanguageChange, storeLanguagePreference, reloadLanguagePreference,
  }
}
