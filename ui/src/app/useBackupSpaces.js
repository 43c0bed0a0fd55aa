// The backup spaces as the user works with them: the new-space draft, adding, renaming,
// selecting, removing and relinking.
import { computed, ref, watch } from 'vue'
import { createID, defaultName, findSpaceUsingFolder, nowTimestamp, NOT_SELECTED } from './desktopSettings.js'

// ctx: settings (ref), settingsLoaded (ref), currentBackupFolder (ref), normalizeSettings, saveSettings,
// saveDesktopSettingsCommand, canUseRuntime, invoke, translate, withTask, setNotice, clearError,
// handleError, raiseIssue, resolveIssue, view (ref), selectView, beginSpaceSwitch, loadStatuses,
// startReceiver, pendingRemoval (ref), autosave { setSaveNotice }
export function useBackupSpaces(ctx) {
  const backupSpaceDraftName = ref('')
  const backupSpaceDraftPath = ref('')
  const selectedBackupSpaceID = ref('')
  const editingBackupSpaceID = ref('')
  const editingBackupSpaceName = ref('')

  const backupSpaces = computed(() => ctx.settings.value.backup_spaces)
  const hasBackupSpaceDraft = computed(() => backupSpaceDraftPath.value.trim() !== '')
  const selectedBackupSpace = computed(() => backupSpaces.value.find((space) => space.id === selectedBackupSpaceID.value) ?? null)
  const draftDisplayName = computed(() => backupSpaceDraftName.value.trim()
    || (backupSpaceDraftPath.value.trim() ? defaultName(backupSpaceDraftPath.value.trim()) : 'New backup space'))

  watch(backupSpaces, (spaces) => {
    if (spaces.length === 0) selectedBackupSpaceID.value = ''
    else if (!spaces.some((space) => space.id === selectedBackupSpaceID.value)) selectedBackupSpaceID.value = spaces[0].id
  }, { immediate: true })

  const chooseTitle = () => ctx.translate('Choose a backup directory')

  function clearBackupSpaceDraft() {
    backupSpaceDraftName.value = ''
    backupSpaceDraftPath.value = ''
  }

  function selectSpace(space) {
    if (!space) return
    const changed = space.id !== selectedBackupSpaceID.value
    if (changed) ctx.beginSpaceSwitch()
    const settingsWasOpen = ctx.view.value === 'settings'
    selectedBackupSpaceID.value = space.id
    ctx.currentBackupFolder.value = space.path
    if (changed || settingsWasOpen) ctx.selectView('overview')
  }

  function reportDuplicateFolder(existingSpace, attemptedPath) {
    selectSpace(existingSpace)
    ctx.setNotice(ctx.translate('This folder is already used by {name}. Select another folder.', { name: existingSpace.name }))
    ctx.raiseIssue('duplicate-folder', { existingSpace, attemptedPath, fingerprintDetail: existingSpace.id }, true)
  }

  async function chooseBackupSpaceFolder() {
    if (!ctx.canUseRuntime()) return
    await ctx.withTask(ctx.translate('Choosing backup space folder'), async () => {
      try {
        const folder = await ctx.invoke('choose_backup_directory', { title: chooseTitle() })
        if (!folder) {
          ctx.setNotice(ctx.translate('Folder selection canceled.'))
          return
        }
        const existing = findSpaceUsingFolder(backupSpaces.value, folder)
        if (existing) {
          clearBackupSpaceDraft()
          reportDuplicateFolder(existing, folder)
          return
        }
        backupSpaceDraftPath.value = folder
        backupSpaceDraftName.value = defaultName(folder)
        ctx.setNotice(ctx.translate('Folder selected. Name this backup space, then save it.'))
        ctx.clearError()
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function addBackupSpace() {
    const path = backupSpaceDraftPath.value.trim()
    if (!path) {
      ctx.setNotice(ctx.translate('Choose a folder before saving a backup space.'))
      return false
    }
    const existing = findSpaceUsingFolder(backupSpaces.value, path)
    if (existing) {
      clearBackupSpaceDraft()
      reportDuplicateFolder(existing, path)
      return false
    }
    const now = nowTimestamp()
    const space = { id: createID(path), name: draftDisplayName.value, path, created_at: now, updated_at: now }
    const previous = ctx.settings.value
    ctx.settings.value = ctx.normalizeSettings({ ...previous, backup_spaces: [...previous.backup_spaces, space] })
    if (!(await ctx.saveSettings())) {
      ctx.settings.value = previous
      ctx.setNotice(ctx.translate('Backup space was not saved. Keep this dialog open and try again.'))
      return false
    }
    const added = backupSpaces.value.find((entry) => entry.id === space.id) ?? backupSpaces.value.find((entry) => entry.path === path)
    if (added) selectSpace(added)
    clearBackupSpaceDraft()
    ctx.loadStatuses()
    ctx.setNotice(ctx.translate('Backup space saved and selected. Its panel is shown on the right.'))
    return true
  }

  function startRenameBackupSpace(space) {
    editingBackupSpaceID.value = space.id
    editingBackupSpaceName.value = space.name
  }

  function cancelRenameBackupSpace() {
    editingBackupSpaceID.value = ''
    editingBackupSpaceName.value = ''
  }

  async function saveBackupSpaceName(space) {
    const name = editingBackupSpaceName.value.trim()
    if (!name) {
      ctx.setNotice(ctx.translate('Backup space name cannot be empty.'))
      return false
    }
    const previous = ctx.settings.value
    const now = nowTimestamp()
    ctx.settings.value = ctx.normalizeSettings({
      ...previous,
      backup_spaces: previous.backup_spaces.map((entry) => (entry.id === space.id ? { ...entry, name, updated_at: now } : entry)),
    })
    if (!(await ctx.saveSettings())) {
      ctx.settings.value = previous
      ctx.setNotice(ctx.translate('The new name was not saved. Keep editing and try again.'))
      return false
    }
    ctx.loadStatuses()
    cancelRenameBackupSpace()
    ctx.setNotice(ctx.translate('Backup space renamed.'))
    return true
  }

  async function removeBackupSpace() {
    const space = ctx.pendingRemoval.value
    if (!space || !ctx.canUseRuntime()) return false
    return ctx.withTask(ctx.translate('Removing backup space'), async () => {
      try {
        await ctx.invoke('remove_backup_space_receiver_session', { spaceId: space.id })
        const remaining = backupSpaces.value.filter((entry) => entry.id !== space.id)
        const selection = selectedBackupSpaceID.value === space.id ? (remaining[0]?.id ?? '') : selectedBackupSpaceID.value
        const stored = await ctx.saveDesktopSettingsCommand(ctx.normalizeSettings({
          ...ctx.settings.value,
          backup_root: remaining[0]?.path ?? '',
          backup_root_confirmed: remaining.length > 0,
          backup_spaces: remaining,
        }))
        const next = ctx.normalizeSettings(stored)
        ctx.settings.value = next
        selectedBackupSpaceID.value = next.backup_spaces.some((entry) => entry.id === selection) ? selection : (next.backup_spaces[0]?.id ?? '')
        ctx.currentBackupFolder.value = next.backup_root || NOT_SELECTED
        ctx.settingsLoaded.value = true
        ctx.pendingRemoval.value = null
        ctx.autosave.setSaveNotice(ctx.translate('Settings saved on this computer.'))
        ctx.setNotice(ctx.translate('Backup space removed. The folder and files were not deleted.'))
        ctx.clearError()
        ctx.loadStatuses()
        return true
      } catch (error) {
        ctx.handleError(error)
        return false
      }
    })
  }

  async function relinkBackupSpaceFolder(space) {
    if (!space || !ctx.canUseRuntime()) return false
    return ctx.withTask(ctx.translate('Locating backup folder'), async () => {
      try {
        const folder = await ctx.invoke('choose_backup_directory', { title: chooseTitle() })
        if (!folder) {
          ctx.setNotice(ctx.translate('Folder selection canceled.'))
          return false
        }
        const other = findSpaceUsingFolder(backupSpaces.value, folder, space.id)
        if (other) {
          reportDuplicateFolder(other, folder)
          return false
        }
        const now = nowTimestamp()
        const stored = await ctx.saveDesktopSettingsCommand(ctx.normalizeSettings({
          ...ctx.settings.value,
          backup_spaces: backupSpaces.value.map((entry) => (entry.id === space.id ? { ...entry, path: folder, updated_at: now } : entry)),
        }))
        // Take the stored record over before stopping the old receiver, so a failure there
        // leaves the front end holding what the settings file now says.
        ctx.settings.value = ctx.normalizeSettings(stored)
        ctx.currentBackupFolder.value = folder
        await ctx.invoke('remove_backup_space_receiver_session', { spaceId: space.id })
        ctx.clearError()
        ctx.resolveIssue('missing-folder', space.id)
        ctx.setNotice(ctx.translate('Backup folder location updated. Existing files were not moved or changed.'))
        ctx.loadStatuses()
        const relinked = backupSpaces.value.find((entry) => entry.id === space.id)
        if (relinked) ctx.startReceiver(relinked)
        return true
      } catch (error) {
        ctx.handleError(error)
        return false
      }
    })
  }

  return {
    backupSpaceDraftName, backupSpaceDraftPath, selectedBackupSpaceID, editingBackupSpaceID, editingBackupSpaceName,
    backupSpaces, hasBackupSpaceDraft, selectedBackupSpace, draftDisplayName,
    chooseBackupSpaceFolder, addBackupSpace, startRenameBackupSpace, cancelRenameBackupSpace, clearBackupSpaceDraft,
    saveBackupSpaceName, selectSpace, reportDuplicateFolder, removeBackupSpace, relinkBackupSpaceFolder,
  }
}
