// The logs and diagnostic snapshots as the settings view shows them: their folder and size (read
// at most every 30 s), opening the folder, and clearing them after confirmation.
import { computed, ref } from 'vue'
import { formatBytes } from '../i18n/formatters.js'

export const LOG_STORAGE_CACHE_MS = 30000
// The default log folder of a fresh installation, as the browser preview shows it.
const PREVIEW_SUMMARY = { path: '~/Pictures/Kestrova Library/.kestrova/logs', bytes: 42800000, file_count: 12 }
const UNRESOLVED = 'Run checks to resolve path'

// A folder path shortened to "~/" and its last three parts.
export function logStoragePathLabel(path, translate) {
  const text = (path || '~/.kestrova/logs').trim()
  if (text === '') return translate(UNRESOLVED)
  if (text.startsWith('~/')) return text
  const parts = text.split(/[/\\]/).filter((part) => part !== '')
  return parts.length > 0 ? `~/${parts.slice(-3).join('/')}` : translate(UNRESOLVED)
}

// ctx: canUseRuntime, invoke, translate, language (ref), withTask, setNotice, clearError, handleError,
// showSettingsActionNotice, openPath, environmentCheck (→ last check or null), backupRoot (→ text)
export function useLogStorage(ctx, now = () => Date.now()) {
  const EMPTY = { path: '', bytes: 0, file_count: 0 }
  const logStorage = ref({ ...EMPTY })
  const clearLogsDialogOpen = ref(false)
  let loadedAt = 0
  let summaryInFlight = null

  const logStoragePathText = computed(() => logStoragePathLabel(logStorage.value.path, ctx.translate))
  const logStorageSizeLabel = computed(() => formatBytes(logStorage.value.bytes, ctx.language.value))

  async function fetchSummary() {
    if (!ctx.canUseRuntime()) {
      logStorage.value = { ...PREVIEW_SUMMARY }
      loadedAt = now()
      return
    }
    try {
      const summary = { ...EMPTY, ...(await ctx.invoke('kestrova_log_storage_summary')) }
      if (JSON.stringify(summary) !== JSON.stringify(logStorage.value)) logStorage.value = summary
      loadedAt = now()
    } catch (error) {
      ctx.handleError(error)
    }
  }

  async function loadLogStorageSummary(force = false) {
    if (summaryInFlight) {
      await summaryInFlight
      return
    }
    if (!force && loadedAt > 0 && now() - loadedAt < LOG_STORAGE_CACHE_MS) return
    summaryInFlight = fetchSummary()
    try {
      await summaryInFlight
    } finally {
      summaryInFlight = null
    }
  }

  function requestClearLogs() {
    const { bytes, file_count: files } = logStorage.value
    if (!(Number(bytes) > 0) && !(Number(files) > 0)) {
      ctx.showSettingsActionNotice(ctx.translate('There is no diagnostic data to clear.'))
      return
    }
    clearLogsDialogOpen.value = true
  }

  async function clearLogsAndDiagnostics() {
    const done = ctx.translate('Logs and diagnostic snapshots cleared.')
    if (!ctx.canUseRuntime()) {
      logStorage.value = { ...logStorage.value, bytes: 0, file_count: 0 }
      loadedAt = now()
      ctx.showSettingsActionNotice(done)
      return true
    }
    return ctx.withTask(ctx.translate('Clearing logs and diagnostics'), async () => {
      try {
        logStorage.value = { ...EMPTY, ...(await ctx.invoke('clear_kestrova_logs')) }
        loadedAt = now()
        ctx.showSettingsActionNotice(done)
        ctx.setNotice(done)
        ctx.clearError()
        return true
      } catch (error) {
        ctx.handleError(error)
        return false
      }
    })
  }

  // The dialog closes only once the folders are really empty.
  async function confirmClearLogs() {
    if (await clearLogsAndDiagnostics()) clearLogsDialogOpen.value = false
  }

  function cancelClearLogs() {
    clearLogsDialogOpen.value = false
  }

  function openLogs() {
    const root = String(ctx.backupRoot() ?? '').trim().replace(/[/\\]+$/, '')
    const folder = logStorage.value.path || ctx.environmentCheck()?.logs_directory || (root ? `${root}/.kestrova/logs` : '')
    // Without any known folder there is nothing to open: "/.kestrova/logs" is not ours.
    if (!folder) {
      ctx.showSettingsActionNotice(ctx.translate(UNRESOLVED))
      return Promise.resolve(false)
    }
    return ctx.openPath('logs folder', folder)
  }

  return {
    logStorage, clearLogsDialogOpen, logStoragePathText, logStorageSizeLabel,
    loadLogStorageSummary, requestClearLogs, clearLogsAndDiagnostics, confirmClearLogs, cancelClearLogs, openLogs,
  }
}
