// Diagnostics state of the spaces: the Wi-Fi check that start-up and a space change run silently,
// and the desktop environment check. The recent logs and the log export join it with the logs
// view.
import { ref } from 'vue'

// ctx: canUseRuntime, invoke, translate, withOptionalTask, setNotice, clearError, handleError,
// currentReceiverURL (ref)
export function useBackupSpaceLogs(ctx) {
  const networkPerformanceDiagnostics = ref(null)
  const desktopEnvironmentCheck = ref(null)
  let environmentCheckInFlight = null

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

  async function checkEnvironment(notify, showTask) {
    return ctx.withOptionalTask(ctx.translate('Checking desktop environment'), showTask, async () => {
      try {
        const result = await ctx.invoke('desktop_environment_check', { baseUrl: ctx.currentReceiverURL.value })
        if (JSON.stringify(result) !== JSON.stringify(desktopEnvironmentCheck.value)) desktopEnvironmentCheck.value = result
        if (notify) {
          ctx.setNotice(result?.receiver_reachable
            ? ctx.translate('Desktop environment checked. Receiver is reachable.')
            : ctx.translate('Desktop environment checked. Receiver needs attention.'))
        }
        ctx.clearError()
        return true
      } catch (error) {
        ctx.handleError(error)
        return false
      }
    })
  }

  // One check at a time: a second caller shares the answer of the one in flight.
  async function runEnvironmentCheck(notify = true, showTask = notify) {
    if (!ctx.canUseRuntime()) return false
    if (environmentCheckInFlight) return environmentCheckInFlight
    environmentCheckInFlight = checkEnvironment(notify, showTask)
    try {
      return await environmentCheckInFlight
    } finally {
      environmentCheckInFlight = null
    }
  }

  return { networkPerformanceDiagnostics, desktopEnvironmentCheck, refreshNetworkPerformanceDiagnostics, runEnvironmentCheck }
}
