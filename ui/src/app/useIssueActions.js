// The buttons of the issue dialog: each action id starts one fix for the current issue's space.

// ctx: currentIssue (ref), completeIssue, spaces (→ list), selectedSpace (→ space or null), statusFor,
// translate, setNotice, selectSpace, startReceiver (space), loadStatuses, loadBackupSpaceLocalStatuses
// (force, interactive), refreshNetworkPerformanceDiagnostics (notify, showTask), runEnvironmentCheck
// (notify), openPlatformSettings (panel), openPath (label, path), chooseBackupSpaceFolder,
// relinkBackupSpaceFolder (space), pendingRemoval (ref), isViewOffered (id), selectView (id),
// and from the pairing, library and logs flows: runConnectionTest (space), runSystemCheck (space),
// connectionDialogOpen (ref), refreshPairingQRCodeOnly, openConnectionDialog (space), auditLibrary,
// refreshRecentLogs (space, notify)
export function useIssueActions(ctx) {
  const silentWifiCheck = () => ctx.refreshNetworkPerformanceDiagnostics(false, false)
  const logsFolder = (space) => `${space.path.replace(/[/\\]+$/, '')}/.kestrova/logs`

  // Effects that need the issue's space do nothing without one.
  const EFFECTS = {
    'restart-receiver': (space) => space && ctx.startReceiver(space),
    'refresh-network': async (space) => {
      await silentWifiCheck()
      if (space) await ctx.runConnectionTest(space)
      else await ctx.runEnvironmentCheck(true)
    },
    'open-wifi-settings': () => ctx.openPlatformSettings('wifi'),
    'open-firewall-settings': () => ctx.openPlatformSettings('firewall'),
    'open-disk-settings': () => ctx.openPlatformSettings('disk'),
    'refresh-pairing': (space) => {
      if (!space) return undefined
      return ctx.connectionDialogOpen.value ? ctx.refreshPairingQRCodeOnly() : ctx.openConnectionDialog(space)
    },
    'select-existing-space': (space) => space && ctx.selectSpace(space),
    'choose-other-folder': () => ctx.chooseBackupSpaceFolder(),
    'relink-folder': (space) => space && ctx.relinkBackupSpaceFolder(space),
    'remove-space': (space) => {
      if (space) ctx.pendingRemoval.value = space
    },
    'open-folder': (space) => space && ctx.openPath('backup space folder', space.path),
    'resume-transfer': async (space) => {
      if (!space) return
      ctx.selectSpace(space)
      await ctx.startReceiver(space)
      await silentWifiCheck()
      ctx.setNotice(ctx.translate('Receiver is ready. Kestrova will resume automatically when the iPhone reconnects.'))
    },
    'retry-verification': async (space) => {
      if (!space) return
      ctx.selectSpace(space)
      await ctx.auditLibrary()
    },
    'refresh-device': async (space) => {
      if (!space) return
      ctx.selectSpace(space)
      await ctx.startReceiver(space)
      await ctx.loadStatuses()
      if ((ctx.statusFor(space)?.device_count ?? 0) <= 0) await ctx.openConnectionDialog(space)
    },
    'refresh-backup-space': () => ctx.loadBackupSpaceLocalStatuses(true, false),
    'run-system-check': (space) => (space ? ctx.runSystemCheck(space) : ctx.runEnvironmentCheck(true)),
    'open-logs': async (space) => {
      if (!space) {
        await ctx.runEnvironmentCheck(true)
        return
      }
      if (ctx.isViewOffered('logs')) {
        ctx.selectView('logs')
        await ctx.refreshRecentLogs(space, false)
      } else await ctx.openPath('logs folder', logsFolder(space))
    },
  }

  async function runIssueAction(actionID) {
    const issue = ctx.currentIssue.value
    if (!issue) return
    const space = ctx.spaces().find((entry) => entry.id === issue.spaceID) ?? ctx.selectedSpace()
    // An action completes the issue: no dismissal is recorded, so the next evaluation may raise
    // it again while its cause persists.
    ctx.completeIssue()
    await EFFECTS[actionID]?.(space ?? null)
  }

  return { runIssueAction }
}
