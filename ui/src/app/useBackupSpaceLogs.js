// Diagnostics state of the spaces: the recent receiver log lines of each space, the export of
// its complete log, and the Wi-Fi check that start-up and a space change run silently.
import { ref } from 'vue'

// The log path as the panels show it: its last three components.
export function shownLogPath(path, translate) {
  const parts = String(path ?? '').split(/[/\\]/).filter((part) => part !== '')
  if (parts.length === 0) return translate('Not available')
  return `.../${parts.slice(-3).join('/')}`
}

// ctx: canUseRuntime, invoke, translate, withTask, withOptionalTask, setNotice, clearError,
// handleError, statusFor
export function useBackupSpaceLogs(ctx) {
  const networkPerformanceDiagnostics = ref(null)
  // Space id → the last recent-log answer loaded for that space.
  const backupSpaceRecentLogWindows = ref({})

  async function refreshNetworkPerformanceDiagnostics(notify = true, showTask = notify) {
    if (!ctx.canUseRuntime()) return
    await ctx.withOptionalTask(ctx.translate('Checking Wi-Fi performance'), showTask, async () => {
      try {
        networkPerformanceDiagnostics.value = await ctx.invoke('network_performance_diagnostics')
        ctx.clearError()
        if (notify) ctx.setNotice(ctx.translate('Wi-Fi performance checked.'))
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function refreshBackupSpaceRecentLogs(space, notify = true, showTask = notify) {
    if (!space || !ctx.canUseRuntime()) return
    await ctx.withOptionalTask(ctx.translate('Loading recent logs'), showTask, async () => {
      try {
        const result = await ctx.invoke('backup_space_recent_logs', { spaceId: space.id })
        backupSpaceRecentLogWindows.value = { ...backupSpaceRecentLogWindows.value, [space.id]: result }
        if (notify) ctx.setNotice(ctx.translate('Recent logs loaded: {count} line(s).', { count: result?.line_count ?? 0 }))
        ctx.clearError()
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function exportBackupSpaceLogs(space) {
    if (!space || !ctx.canUseRuntime()) return
    await ctx.withTask(ctx.translate('Exporting complete log'), async () => {
      try {
        const result = await ctx.invoke('export_backup_space_logs', { spaceId: space.id })
        // No answer: the save dialog was cancelled.
        if (result) ctx.setNotice(ctx.translate('Complete log exported: {count} line(s).', { count: result.line_count }))
        ctx.clearError()
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  // The last loaded window's lines, else the few lines the local status carries.
  function logLinesFor(space) {
    if (!space) return []
    const loaded = backupSpaceRecentLogWindows.value[space.id]
    if (loaded) return loaded.lines ?? []
    return ctx.statusFor(space)?.receiver_log_lines ?? []
  }

  function logPathFor(space) {
    if (!space) return ''
    const recorded = ctx.statusFor(space)?.receiver_log_path
    if (recorded) return recorded
    return `${String(space.path ?? '').replace(/[/\\]+$/, '')}/.kestrova/logs/receiver.log`
  }

  return {
    networkPerformanceDiagnostics, backupSpaceRecentLogWindows,
    refreshNetworkPerformanceDiagnostics, refreshBackupSpaceRecentLogs, exportBackupSpaceLogs, logLinesFor, logPathFor,
  }
}
