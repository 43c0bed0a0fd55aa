// Starting the receiver of a space, and keeping the selected space's receiver running.

// ctx: canUseRuntime, invoke, translate, withOptionalTask, setNotice, clearError, handleError,
// selectedSpace (→ space or null), statusFor, currentReceiverURL (ref), loadStatuses,
// authorizeBackupSpaceDesktop, isDesktopAuthorizedFor (space id)
import { errorText } from '../bridge.js'
import { classifyError } from './errors.js'

const FOLDER_UNAVAILABLE = 'The backup folder is unavailable.'

export function useBackupSpaceReceivers(ctx) {
  const startsInFlight = new Set()
  const stillSelected = (space) => ctx.selectedSpace()?.id === space.id

  async function startBackupSpaceReceiver(space, options = {}) {
    if (!space || !ctx.canUseRuntime()) return
    const interactive = options.interactive !== false
    await ctx.withOptionalTask(ctx.translate('Starting backup space receiver'), interactive, async () => {
      try {
        const result = await ctx.invoke('ensure_backup_space_receiver', { spaceId: space.id })
        if (stillSelected(space)) {
          if (result?.receiver_url) ctx.currentReceiverURL.value = result.receiver_url
          if (interactive) ctx.setNotice(ctx.translate('{name} is ready for device backup on port {port}.', { name: space.name, port: result?.port }))
          ctx.clearError()
        }
        ctx.loadStatuses()
      } catch (error) {
        if (!stillSelected(space)) return
        if (!interactive && errorText(error).includes(FOLDER_UNAVAILABLE)) {
          ctx.loadStatuses()
          return
        }
        const kind = classifyError(error)
        ctx.handleError(error, undefined, kind === 'generic' ? 'receiver-start' : kind, { space })
      }
    })
  }

  async function ensureSelectedBackupSpaceReceiver(space = ctx.selectedSpace(), options = { interactive: false }) {
    if (!space || !ctx.canUseRuntime()) return
    const status = ctx.statusFor(space)
    const interactive = options.interactive === true
    if (status?.receiver_running || startsInFlight.has(space.id)) return
    if (!interactive && !(status?.path_exists && status?.path_is_directory)) return
    startsInFlight.add(space.id)
    try {
      await startBackupSpaceReceiver(space, { interactive })
    } finally {
      startsInFlight.delete(space.id)
    }
  }

  // The "Reconnect" actions: the receiver first, then this window's session on it.
  async function reconnectSelectedBackupSpace() {
    const space = ctx.selectedSpace()
    if (!space) {
      ctx.setNotice(ctx.translate('Choose a backup space first.'))
      return
    }
    await ensureSelectedBackupSpaceReceiver(space, { interactive: true })
    if (!stillSelected(space)) return
    await ctx.authorizeBackupSpaceDesktop(space.id, true, true)
    if (ctx.isDesktopAuthorizedFor(space.id)) {
      ctx.setNotice(ctx.translate('Local backup service reconnected. Photos, videos, and verification records are up to date.'))
    }
  }

  return { startBackupSpaceReceiver, ensureSelectedBackupSpaceReceiver, reconnectSelectedBackupSpace }
}
