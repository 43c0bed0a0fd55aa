// What the settings view shows about saving: the snapshot of the last stored values and the save
// badge. The debounced autosave of the settings view builds on this state.
import { computed, ref } from 'vue'

export const SAVED_BADGE_MS = 2400

// ctx: settings (ref), languagePreference (ref), view (ref)
export function useSettingsBaseline(ctx) {
  const settingsSnapshot = computed(() => JSON.stringify({ preference: ctx.languagePreference.value, settings: ctx.settings.value }))
  const lastSavedSnapshot = ref('')
  const settingsSaveState = ref('idle')
  const settingsSaveNotice = ref('')
  let badgeTimer = null

  function cancelBadgeTimer() {
    if (badgeTimer !== null) clearTimeout(badgeTimer)
    badgeTimer = null
  }

  const isSettingsViewOpen = () => ctx.view.value === 'settings'

  function takeSavedBaseline() {
    lastSavedSnapshot.value = settingsSnapshot.value
  }

  function resetSettingsAutosave() {
    cancelBadgeTimer()
    lastSavedSnapshot.value = settingsSnapshot.value
    settingsSaveState.value = 'idle'
    settingsSaveNotice.value = ''
  }

  function showSettingsSaved(notice = '') {
    cancelBadgeTimer()
    settingsSaveState.value = 'saved'
    settingsSaveNotice.value = notice
    badgeTimer = setTimeout(() => {
      badgeTimer = null
      if (settingsSaveState.value !== 'saved') return
      settingsSaveState.value = 'idle'
      settingsSaveNotice.value = ''
    }, SAVED_BADGE_MS)
  }

  function setSaveNotice(text) {
    settingsSaveNotice.value = text
  }

  function clearSaveNotice() {
    settingsSaveNotice.value = ''
  }

  return {
    settingsSnapshot, lastSavedSnapshot, settingsSaveState, settingsSaveNotice,
    isSettingsViewOpen, takeSavedBaseline, resetSettingsAutosave, showSettingsSaved, setSaveNotice, clearSaveNotice,
    cancelBadgeTimer,
  }
}
