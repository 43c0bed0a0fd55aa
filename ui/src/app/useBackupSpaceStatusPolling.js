// The front end's heartbeat: the local status of every space, every second while the window is
// visible and every eight seconds while it is hidden. An unchanged answer changes no state.
import { ref } from 'vue'

export const VISIBLE_PERIOD_MS = 1000
export const HIDDEN_PERIOD_MS = 8000

const flag = (value) => (value ? '1' : '0')
const text = (value) => (value === null || value === undefined ? '' : String(value))
const count = (value) => (value === null || value === undefined ? 0 : value)
const rounded = (value) => Math.round(Number(value) || 0)

export function statusSignature(statuses) {
  return statuses.map((s) => [
    s.id,
    flag(s.path_exists), flag(s.path_is_directory), flag(s.backup_volume_mismatch), flag(s.backup_volume_unmounted), flag(s.receiver_running),
    text(s.receiver_url), text(s.receiver_uptime_seconds), text(s.device_id), flag(s.device_connected), text(s.device_last_seen_at),
    text(s.resource_count), text(s.verified_resource_count), text(s.verified_bytes), text(s.backup_volume_available_bytes),
    text(s.pending_resource_count), text(s.uploading_resource_count), text(s.failed_resource_count), count(s.audit_failed_resource_count),
    text(s.received_bytes), text(s.total_bytes), rounded(s.active_resource_bytes_per_second), text(s.active_resource_updated_at),
    text(s.active_upload_id), text(s.active_upload_resource_count), text(s.active_upload_completed_resource_count),
    text(s.active_upload_pending_resource_count), text(s.active_upload_uploading_resource_count), text(s.active_upload_failed_resource_count),
    count(s.active_upload_audit_failed_resource_count), text(s.active_upload_received_bytes), text(s.active_upload_total_bytes),
    rounded(s.active_upload_bytes_per_second), text(s.active_upload_updated_at), text(s.latest_upload_at),
    (s.receiver_log_lines ?? []).join('\n'),
    (s.active_resources ?? []).map((r) => [r.resource_id, r.status, r.received_bytes, r.size, rounded(r.bytes_per_second), r.updated_at].join(':')).join(','),
  ].join('|')).join(';')
}

const documentHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden'

// ctx: canUseRuntime, invoke, translate, withOptionalTask, setNotice, clearError, handleError,
// hasSpaces (→ flag), syncNewSpaces (ids), ensureSelectedReceiver
export function useBackupSpaceStatusPolling(ctx) {
  const backupSpaceLocalStatuses = ref({})
  const backupSpaceStatusesRefreshing = ref(false)
  let timer = null
  let lastSignature = ''
  let inFlight = null

  async function runLoad(force, interactive) {
    if (force) backupSpaceStatusesRefreshing.value = true
    try {
      await ctx.withOptionalTask(ctx.translate('Loading backup space panels'), interactive, async () => {
        const list = (await ctx.invoke('backup_space_local_statuses')) ?? []
        await ctx.syncNewSpaces(list.map((status) => status.id))
        const signature = statusSignature(list)
        if (!force && signature === lastSignature) return
        lastSignature = signature
        backupSpaceLocalStatuses.value = Object.fromEntries(list.map((status) => [status.id, status]))
        ctx.clearError()
        if (force) ctx.setNotice(ctx.translate('Backup space panels refreshed.'))
        ctx.ensureSelectedReceiver()
      })
    } catch (error) {
      ctx.handleError(error)
    } finally {
      if (force) backupSpaceStatusesRefreshing.value = false
    }
  }

  // One load in flight for every caller; a forced call that finds one running loads once more.
  async function loadBackupSpaceLocalStatuses(force = true, interactive = false) {
    if (!ctx.canUseRuntime()) return
    if (inFlight) {
      await inFlight
      if (force) await loadBackupSpaceLocalStatuses(true, interactive)
      return
    }
    inFlight = runLoad(force, interactive)
    try {
      await inFlight
    } finally {
      inFlight = null
    }
  }

  const silentLoad = () => loadBackupSpaceLocalStatuses(false, false)

  function startBackupSpaceStatusPolling() {
    if (timer !== null || !ctx.canUseRuntime()) return
    timer = setInterval(() => {
      if (ctx.hasSpaces()) silentLoad()
    }, documentHidden() ? HIDDEN_PERIOD_MS : VISIBLE_PERIOD_MS)
  }

  function stopBackupSpaceStatusPolling() {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function handleVisibilityChange() {
    if (timer !== null) {
      stopBackupSpaceStatusPolling()
      startBackupSpaceStatusPolling()
    }
    if (!documentHidden() && ctx.hasSpaces()) silentLoad()
  }

  const statusFor = (space) => (space ? backupSpaceLocalStatuses.value[space.id] ?? null : null)

  return {
    backupSpaceLocalStatuses, backupSpaceStatusesRefreshing, statusFor,
    loadBackupSpaceLocalStatuses, startBackupSpaceStatusPolling, stopBackupSpaceStatusPolling, handleVisibilityChange,
    loadStatuses: silentLoad, refreshStatuses: silentLoad,
  }
}
