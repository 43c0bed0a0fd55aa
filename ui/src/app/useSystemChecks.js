// The checks of the logs view: the desktop environment check, the connection test that times a
// probe of the selected space's receiver, and the system check that runs them all.

// ctx: canUseRuntime, invoke, translate, withOptionalTask, setNotice, clearError, handleError,
// currentReceiverURL (ref), selectedSpace, statusFor, loadStatuses, refreshRecentLogs (space,
// notify), refreshNetworkPerformanceDiagnostics (notify, showTask), now (→ milliseconds)
import { ref } from 'vue'

export function useSystemChecks(ctx) {
  const environmentCheck = ref(null)
  const connectionRoundTripMs = ref(null)
  // Tests hand in their own clock; the App does not.
  const clock = ('now' in ctx && ctx.now) || (() => performance.now())
  let environmentCheckInFlight = null

  async function checkEnvironment(notify, showTask) {
    return ctx.withOptionalTask(ctx.translate('Checking desktop environment'), showTask, async () => {
      try {
        const result = await ctx.invoke('desktop_environment_check', { baseUrl: ctx.currentReceiverURL.value })
        if (JSON.stringify(result) !== JSON.stringify(environmentCheck.value)) environmentCheck.value = result
        if (notify) {
          ctx.setNotice(ctx.translate(result?.receiver_reachable
            ? 'Desktop environment checked. Receiver is reachable.'
            : 'Desktop environment checked. Receiver needs attention.'))
        }
        ctx.clearError()
        return true
      } catch (error) {
        ctx.handleError(error)
        return false
      }
    })
  }

  // One check at a time: a call made while one runs shares its answer.
  async function runEnvironmentCheck(notify = true, showTask = notify) {
    if (!ctx.canUseRuntime()) return false
    if (!environmentCheckInFlight) {
      environmentCheckInFlight = checkEnvironment(notify, showTask).finally(() => {
        environmentCheckInFlight = null
      })
    }
    return environmentCheckInFlight
  }

  async function runSystemCheck(space = ctx.selectedSpace()) {
    if (!space || !ctx.canUseRuntime()) return
    await runEnvironmentCheck(true)
    await ctx.refreshNetworkPerformanceDiagnostics(false, false)
    await ctx.loadStatuses()
    await ctx.refreshRecentLogs(space, true)
    ctx.setNotice(ctx.translate('System check completed for this backup space.'))
  }

  async function runNetworkConnectionTest() {
    if (!ctx.canUseRuntime()) return
    await ctx.refreshNetworkPerformanceDiagnostics(false, false)
    await ctx.loadStatuses()
    const url = String(ctx.statusFor(ctx.selectedSpace())?.receiver_url ?? '').trim()
    if (!url) {
      connectionRoundTripMs.value = null
      ctx.setNotice(ctx.translate('Receiver is not reachable.'))
      return
    }
    const started = clock()
    try {
      await ctx.invoke('receiver_probe', { baseUrl: url })
      connectionRoundTripMs.value = Math.max(1, Math.round(clock() - started))
      ctx.setNotice(ctx.translate('Local network path checked.'))
    } catch (error) {
      connectionRoundTripMs.value = null
      ctx.handleError(error)
    }
  }

  return { environmentCheck, connectionRoundTripMs, runEnvironmentCheck, runSystemCheck, runNetworkConnectionTest }
}
