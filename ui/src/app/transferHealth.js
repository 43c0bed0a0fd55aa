// How healthy a transfer is, read from a space's local status: the class of one transfer row,
// whether it needs attention, and the tests on the current batch that the monitor's texts and
// the overview's live card share. Pure functions; the current time comes in as milliseconds.

// A row with bytes but no speed counts as stalled once its last update is this old.
export const STALL_SECONDS = 20

const n = (value) => Number(value) || 0
const speedOf = (value) => {
  const speed = Number(value)
  return Number.isFinite(speed) && speed > 0 ? speed : 0
}

export function secondsSince(time, nowMs) {
  if (typeof time !== 'string' || time.trim() === '') return null
  const at = Date.parse(time)
  if (Number.isNaN(at)) return null
  return Math.max(Math.round((nowMs - at) / 1000), 0)
}

export const isVerifyingStatus = (status) => status === 'verifying' || status === 'committing'

export function transferHealthClass(resource, nowMs) {
  const status = resource?.status
  if (status === 'failed') return 'failed'
  if (status === 'verified') return 'completed'
  if (isVerifyingStatus(status)) return 'waiting'
  if (speedOf(resource?.bytes_per_second) > 0) return 'live'
  const age = secondsSince(resource?.updated_at, nowMs)
  if (n(resource?.received_bytes) > 0 && age !== null && age >= STALL_SECONDS) return 'stalled'
  return 'waiting'
}

export function healthNeedsAttention(status, healthClass) {
  if (status === 'verified' || healthClass === 'completed') return false
  return status === 'failed' || healthClass === 'stalled'
}

export function transferNeedsAttention(resource, nowMs) {
  return healthNeedsAttention(resource?.status, transferHealthClass(resource, nowMs))
}

// "12s", "3m" or "unknown time" for an age in seconds (or null).
export function transferAgeLabel(seconds, translate) {
  if (seconds === null || seconds === undefined) return translate('unknown time')
  if (seconds < 60) return translate('{seconds}s', { seconds })
  return translate('{minutes}m', { minutes: Math.max(1, Math.round(seconds / 60)) })
}

const isLaneReceiving = (resource) => resource?.status === 'uploading' && n(resource.received_bytes) < n(resource.size)

export function batchComplete(status) {
  const items = n(status?.active_upload_resource_count)
  return items > 0 && items === n(status?.active_upload_completed_resource_count)
}

// The status while it describes a batch that is still moving; otherwise null.
export function liveUploadStatus(status) {
  if (!status?.receiver_running || n(status.active_upload_resource_count) === 0 || batchComplete(status)) return null
  return status
}

// Every byte is in and the receiver is still verifying or committing what it got.
export function isAwaitingConfirmation(status) {
  const rows = status?.active_resources ?? []
  if (rows.some(isLaneReceiving)) return false
  if (rows.some((row) => isVerifyingStatus(row.status))) return true
  return n(status?.active_upload_uploading_resource_count) > 0 && n(status?.active_upload_pending_resource_count) === 0
    && n(status?.active_upload_received_bytes) >= n(status?.active_upload_total_bytes)
}

// The batch is taking items in without a speed to show: bytes have arrived and one of its items
// changed within the stall window. Small files arrive in one chunk each and are verified before
// the next poll, so no item ever carries a measured speed while the batch moves on.
export function isBatchMoving(status, nowMs) {
  const live = liveUploadStatus(status)
  if (!live || n(live.active_upload_received_bytes) === 0) return false
  const age = secondsSince(live.active_upload_updated_at, nowMs)
  return age !== null && age < STALL_SECONDS
}

export const hasReceivingLane = (status) => (status?.active_resources ?? []).some(isLaneReceiving)

export function liveUploadSpeed(status) {
  const live = liveUploadStatus(status)
  if (!live || isAwaitingConfirmation(live)) return 0
  const batch = speedOf(live.active_upload_bytes_per_second)
  return batch > 0 ? batch : speedOf(live.active_resource_bytes_per_second)
}

// Lanes receiving now: the batch's uploading count, else the rows still taking bytes.
export function parallelActiveCount(status) {
  const uploading = n(status?.active_upload_uploading_resource_count)
  if (uploading > 0) return uploading
  return (status?.active_resources ?? []).filter(isLaneReceiving).length
}
