// Run Checks of the settings view: the desktop environment check, shared with the logs view, with
// the settings view's own short notice instead of the check's.
import { ref } from 'vue'

// ctx: canUseRuntime, translate, runEnvironmentCheck (notify, showTask), showSettingsActionNotice
export function useDesktopChecks(ctx) {
  const isRunningChecks = ref(false)
  let checksInFlight = null

  async function runChecks() {
    isRunningChecks.value = true
    try {
      const passed = ctx.canUseRuntime() ? await ctx.runEnvironmentCheck(false, false) : true
      if (passed) ctx.showSettingsActionNotice(ctx.translate('Checks completed without reloading your settings.'))
    } finally {
      isRunningChecks.value = false
    }
  }

  async function runDesktopChecks() {
    if (!checksInFlight) checksInFlight = runChecks().finally(() => { checksInFlight = null })
    await checksInFlight
  }

  return { isRunningChecks, runDesktopChecks }
}
