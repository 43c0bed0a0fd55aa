// While the logs view shows a space, its recent log lines are reloaded every 3 s (silently,
// only while the window is visible and no reload is running); entering the view also runs the
// environment and Wi-Fi checks once.
export const LOGS_POLL_MS = 3000

const documentVisible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden'

// ctx: canUseRuntime, view (ref), selectedSpace, runEnvironmentCheck (notify),
// refreshNetworkPerformanceDiagnostics (notify, showTask), refreshRecentLogs (space, notify, showTask)
export function useLogsViewPoll(ctx) {
  let timer = null
  let refreshing = false

  const polling = (space) => ctx.view.value === 'logs' && ctx.selectedSpace()?.id === space.id && ctx.canUseRuntime()

  async function refresh(space) {
    if (!polling(space) || !documentVisible() || refreshing) return
    refreshing = true
    try {
      await ctx.refreshRecentLogs(space, false, false)
    } finally {
      refreshing = false
    }
  }

  function stopLogsViewPoll() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  // Called whenever the view or the selected space changes.
  function restartLogsViewPoll() {
    stopLogsViewPoll()
    const space = ctx.selectedSpace()
    if (!space || !polling(space)) return
    ctx.runEnvironmentCheck(false)
    ctx.refreshNetworkPerformanceDiagnostics(false, false)
    refresh(space)
    timer = setInterval(() => refresh(space), LOGS_POLL_MS)
  }

  return { restartLogsViewPoll, stopLogsViewPoll }
}
