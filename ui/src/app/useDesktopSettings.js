// The desktop settings as the App holds them: loading (with retries at start-up), saving and the
// pick-up of spaces created elsewhere (from the phone).
import { ref } from 'vue'
import { defaultDesktopSettings, normalizeSettings, NOT_SELECTED } from './desktopSettings.js'

export const SETTINGS_LOAD_WAITS_MS = [0, 80, 140, 240, 400, 650, 1000]

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const sameJSON = (a, b) => JSON.stringify(a) === JSON.stringify(b)

// ctx: canUseRuntime, invoke, translate, withTask, withOptionalTask, isWorking (ref), setNotice,
// clearError, handleError, setErrorWithoutIssue, storeLanguagePreference,
// autosave { isSettingsViewOpen, resetSettingsAutosave, takeSavedBaseline, showSettingsSaved, clearSaveNotice }
export function useDesktopSettings(ctx) {
  const currentBackupFolder = ref(NOT_SELECTED)
  const settings = ref(defaultDesktopSettings(currentBackupFolder.value))
  const settingsLoaded = ref(false)

  const normalize = (input) => normalizeSettings(input, currentBackupFolder.value)
  const folderOrNotSelected = (root) => root || NOT_SELECTED

  function applyLoadedSettings(loaded) {
    const next = normalize(loaded)
    if (!sameJSON(next, settings.value)) settings.value = next
    currentBackupFolder.value = folderOrNotSelected(next.backup_root)
    settingsLoaded.value = true
    ctx.autosave.clearSaveNotice()
    if (ctx.autosave.isSettingsViewOpen()) ctx.autosave.resetSettingsAutosave()
    else ctx.autosave.takeSavedBaseline()
  }

  async function loadDesktopSettings(notify = true, interactive = notify, raiseIssues = true) {
    if (!ctx.canUseRuntime()) return false
    return ctx.withOptionalTask(ctx.translate('Loading desktop settings'), interactive, async () => {
      try {
        applyLoadedSettings(await ctx.invoke('desktop_settings'))
        ctx.clearError()
        if (notify) ctx.setNotice(ctx.translate('Desktop settings loaded.'))
        return true
      } catch (error) {
        settingsLoaded.value = false
        if (raiseIssues) ctx.handleError(error)
        else ctx.setErrorWithoutIssue(error)
        return false
      }
    })
  }

  async function loadDesktopSettingsWithRetries() {
    for (const wait of SETTINGS_LOAD_WAITS_MS) {
      if (wait > 0) await sleep(wait)
      if (await loadDesktopSettings(false, false, false)) return true
    }
    return false
  }

  function saveDesktopSettingsCommand(next) {
    return ctx.invoke('save_desktop_settings', {
      settings: next,
      knownBackupSpaceIds: settings.value.backup_spaces.map((space) => space.id),
    })
  }

  function takeOverSaved(saved) {
    settings.value = saved
    currentBackupFolder.value = folderOrNotSelected(saved.backup_root)
    settingsLoaded.value = true
    ctx.storeLanguagePreference()
    ctx.autosave.takeSavedBaseline()
    if (ctx.autosave.isSettingsViewOpen()) ctx.autosave.showSettingsSaved()
    ctx.setNotice(ctx.translate('Desktop settings saved.'))
    ctx.clearError()
  }

  async function saveSettings() {
    if (!ctx.canUseRuntime()) {
      takeOverSaved(normalize(settings.value))
      return true
    }
    return ctx.withTask(ctx.translate('Saving desktop settings'), async () => {
      try {
        const stored = await saveDesktopSettingsCommand(normalize(settings.value))
        takeOverSaved(normalize(stored))
        return true
      } catch (error) {
        ctx.handleError(error)
        return false
      }
    })
  }

  // Spaces that a poll reports but the list lacks were created elsewhere; append them as stored.
  async function syncNewSpaces(ids) {
    if (!settingsLoaded.value || ctx.isWorking.value) return
    const known = new Set(settings.value.backup_spaces.map((space) => space.id))
    const fresh = new Set(ids.filter((id) => !known.has(id)))
    if (fresh.size === 0) return
    const stored = await ctx.invoke('desktop_settings')
    if (ctx.isWorking.value) return
    const present = new Set(settings.value.backup_spaces.map((space) => space.id))
    // Taken over as they are stored, but only the five fields a space has here (the volume
    // identity and the like stay with the native side, which fills them in again on save).
    const additions = (stored?.backup_spaces ?? []).filter((space) => fresh.has(space.id) && !present.has(space.id))
      .map(({ id, name, path, created_at: createdAt, updated_at: updatedAt }) => ({ id, name, path, created_at: createdAt, updated_at: updatedAt }))
    if (additions.length > 0) settings.value = { ...settings.value, backup_spaces: [...settings.value.backup_spaces, ...additions] }
  }

  return {
    settings, settingsLoaded, currentBackupFolder, normalizeSettings: normalize,
    applyLoadedSettings, loadDesktopSettings, loadDesktopSettingsWithRetries,
    saveDesktopSettingsCommand, saveSettings, syncNewSpaces,
  }
}
