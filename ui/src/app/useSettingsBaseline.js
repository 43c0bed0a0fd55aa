// The settings view's automatic save: the snapshot of the last stored values, a short debounce,
// one save request in flight at a time, the save bar's state and notices, and the reload of the
// stored values.
import { computed, ref, watch } from 'vue'
import { readLanguagePreference } from '../i18n/localization.js'

export const SETTINGS_SAVE_DEBOUNCE_MS = 280
export const SAVED_BADGE_MS = 2400
export const ACTION_NOTICE_MS = 2400

const RELOADED = 'Settings reloaded from this computer.'

// ctx: settings (ref), languagePreference (ref), view (ref), settingsLoaded (ref), canUseRuntime,
// invoke, translate, storeLanguagePreference, setNotice, clearError, handleError, selectView, and,
// looked up when used: normalizeSettings, saveDesktopSettingsCommand, applyLoadedSettings
export function useSettingsBaseline(ctx) {
  const settingsSnapshot = computed(() => JSON.stringify({ preference: ctx.languagePreference.value, settings: ctx.settings.value }))
  const lastSavedSnapshot = ref('')
  const settingsSaveState = ref('idle')
  const settingsSaveNotice = ref('')
  const settingsActionNotice = ref('')
  const isReloading = ref(false)
  const reloadDialogOpen = ref(false)
  let debounceTimer = null
  let badgeTimer = null
  let actionNoticeTimer = null
  let saving = false
  let followUp = false
  let saveInFlight = null
  let reloadInFlight = null
  let suppressAutosave = false

  const isSettingsViewOpen = () => ctx.view.value === 'settings'
  const isUnsaved = () => settingsSnapshot.value !== lastSavedSnapshot.value
  // With the bridge, nothing is saved before the stored settings were read once: defaults in
  // memory must never replace the file.
  const neverLoaded = () => ctx.canUseRuntime() && !ctx.settingsLoaded.value

  function cancelDebounce() {
    if (debounceTimer !== null) clearTimeout(debounceTimer)
    debounceTimer = null
  }

  function cancelBadgeTimer() {
    if (badgeTimer !== null) clearTimeout(badgeTimer)
    badgeTimer = null
  }

  function cancelActionNotice() {
    if (actionNoticeTimer !== null) clearTimeout(actionNoticeTimer)
    actionNoticeTimer = null
    settingsActionNotice.value = ''
  }

  function markSaving() {
    cancelActionNotice()
    settingsSaveState.value = 'saving'
    settingsSaveNotice.value = ''
  }

  function takeSavedBaseline() {
    lastSavedSnapshot.value = settingsSnapshot.value
  }

  function resetSettingsAutosave() {
    cancelDebounce()
    cancelBadgeTimer()
    cancelActionNotice()
    lastSavedSnapshot.value = settingsSnapshot.value
    settingsSaveState.value = 'idle'
    settingsSaveNotice.value = ''
  }

  function showSettingsSaved(notice = '') {
    cancelBadgeTimer()
    cancelActionNotice()
    settingsSaveState.value = 'saved'
    settingsSaveNotice.value = notice
    badgeTimer = setTimeout(() => {
      badgeTimer = null
      if (settingsSaveState.value !== 'saved') return
      settingsSaveState.value = 'idle'
      settingsSaveNotice.value = ''
    }, SAVED_BADGE_MS)
  }

  function showSettingsActionNotice(text) {
    ctx.setNotice(text)
    if (settingsSaveState.value === 'saving' || settingsSaveState.value === 'error') return
    cancelActionNotice()
    settingsActionNotice.value = text
    actionNoticeTimer = setTimeout(() => {
      actionNoticeTimer = null
      settingsActionNotice.value = ''
    }, ACTION_NOTICE_MS)
  }

  function setSaveNotice(text) {
    settingsSaveNotice.value = text
  }

  function clearSaveNotice() {
    settingsSaveNotice.value = ''
  }

  function scheduleSettingsSave(delay = SETTINGS_SAVE_DEBOUNCE_MS) {
    if (neverLoaded()) return
    ctx.storeLanguagePreference()
    if (!isUnsaved() && !saving) return
    cancelBadgeTimer()
    markSaving()
    if (saving) {
      followUp = true
      return
    }
    cancelDebounce()
    debounceTimer = setTimeout(() => {
      debounceTimer = null
      saveSettingsNow()
    }, delay)
  }

  async function runSave(snapshot) {
    const normalized = ctx.normalizeSettings(ctx.settings.value)
    saving = true
    markSaving()
    ctx.storeLanguagePreference()
    let saved = false
    try {
      // The stored record is not taken over: the page keeps what the user sees.
      if (ctx.canUseRuntime()) await ctx.saveDesktopSettingsCommand(normalized)
      lastSavedSnapshot.value = snapshot
      ctx.settingsLoaded.value = true
      ctx.clearError()
      if (settingsSnapshot.value === snapshot) showSettingsSaved()
      saved = true
    } catch (error) {
      settingsSaveState.value = 'error'
      settingsSaveNotice.value = ''
      ctx.handleError(error)
    } finally {
      saving = false
      // Newer values are saved at once. A failed save of values nobody changed since waits for
      // Retry instead of repeating the same request.
      const again = settingsSnapshot.value !== snapshot || (followUp && saved)
      followUp = false
      if (again) scheduleSettingsSave(0)
    }
  }

  async function saveSettingsNow() {
    cancelDebounce()
    if (neverLoaded()) return
    const snapshot = settingsSnapshot.value
    if (snapshot === lastSavedSnapshot.value) {
      showSettingsSaved()
      return
    }
    if (saveInFlight) {
      followUp = true
      await saveInFlight
      return
    }
    // Cleared here, not inside runSave: a save that finishes without waiting (the browser
    // preview) would clear it before it was stored and leave it set for good.
    const run = runSave(snapshot)
    saveInFlight = run
    try {
      await run
    } finally {
      if (saveInFlight === run) saveInFlight = null
    }
  }

  function flushSettingsSave() {
    if (neverLoaded()) {
      cancelDebounce()
      followUp = false
    } else if (saving) followUp = true
    else if (debounceTimer !== null || isUnsaved()) saveSettingsNow()
  }

  async function closeSettingsView() {
    cancelDebounce()
    await saveSettingsNow()
    if (settingsSaveState.value === 'error' || isUnsaved()) return
    ctx.selectView('overview')
    ctx.setNotice('')
  }

  async function reloadSavedSettings() {
    if (reloadInFlight) {
      await reloadInFlight
      return
    }
    reloadInFlight = (async () => {
      const before = settingsSnapshot.value
      isReloading.value = true
      try {
        if (!ctx.canUseRuntime()) {
          showSettingsSaved(ctx.translate(RELOADED))
          return
        }
        const [loaded, preference] = await Promise.all([ctx.invoke('desktop_settings'), readLanguagePreference()])
        // The user changed a value while the answer was on its way: theirs wins.
        if (settingsSnapshot.value !== before) return
        suppressAutosave = true
        try {
          cancelDebounce()
          ctx.languagePreference.value = preference
          ctx.applyLoadedSettings(loaded)
          showSettingsSaved(ctx.translate(RELOADED))
          ctx.clearError()
        } finally {
          suppressAutosave = false
        }
      } catch (error) {
        ctx.handleError(error)
      } finally {
        isReloading.value = false
        reloadInFlight = null
      }
    })()
    await reloadInFlight
  }

  function requestSettingsReload() {
    if (!isUnsaved()) return reloadSavedSettings()
    reloadDialogOpen.value = true
    return Promise.resolve()
  }

  function cancelSettingsReload() {
    reloadDialogOpen.value = false
  }

  function confirmSettingsReload() {
    reloadDialogOpen.value = false
    return reloadSavedSettings()
  }

  // Synchronous, so that a reload applying its result is seen as such and not saved back.
  watch(settingsSnapshot, () => {
    if (isSettingsViewOpen() && !suppressAutosave) scheduleSettingsSave(SETTINGS_SAVE_DEBOUNCE_MS)
  }, { flush: 'sync' })

  function stopSettingsAutosave() {
    flushSettingsSave()
    cancelBadgeTimer()
    if (actionNoticeTimer !== null) clearTimeout(actionNoticeTimer)
    actionNoticeTimer = null
  }

  return {
    settingsSnapshot, lastSavedSnapshot, settingsSaveState, settingsSaveNotice, settingsActionNotice,
    isReloading, reloadDialogOpen,
    isSettingsViewOpen, takeSavedBaseline, resetSettingsAutosave, showSettingsSaved, showSettingsActionNotice,
    setSaveNotice, clearSaveNotice, scheduleSettingsSave, saveSettingsNow, flushSettingsSave, closeSettingsView,
    requestSettingsReload, cancelSettingsReload, confirmSettingsReload, reloadSavedSettings, stopSettingsAutosave,
    cancelBadgeTimer,
  }
}
