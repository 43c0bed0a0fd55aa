// Diagnostics state of the spaces. So far: the Wi-Fi check that start-up and a space change run
// silently. The recent logs and the log export join it with the logs view.
import { ref } from 'vue'

// ctx: canUseRuntime, invoke, translate, withOptionalTask, setNotice, clearError, handleError
export function useBackupSpaceLogs(ctx) {
  const networkPerformanceDiagnostics = ref(null)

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

  return { networkPerformanceDiagnostics, refreshNetworkPerformanceDiagnostics }
}
