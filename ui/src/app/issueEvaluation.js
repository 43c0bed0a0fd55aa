// The periodic look at the selected space's local status: which issues its figures raise and
// which they clear.
import { folderKey } from './desktopSettings.js'

export const STALL_AFTER_MS = 45000
export const DEVICE_GONE_AFTER_MS = 90000
export const DISK_SAFETY_RESERVE_BYTES = 2147483648
const NEARLY_FULL_SHARE = 0.03
const NEARLY_FULL_BYTES = 5368709120

const n = (value) => Number(value) || 0
const timeOf = (text) => {
  const time = typeof text === 'string' && text !== '' ? Date.parse(text) : NaN
  return Number.isNaN(time) ? null : time
}

export function remainingUploadBytes(status) {
  return Math.max(0, n(status?.active_upload_total_bytes) - n(status?.active_upload_received_bytes))
}

// Rows that received part of their bytes, report no speed and have not moved for 45 s.
export function stalledTransferRows(status, now) {
  return (status?.active_resources ?? []).filter((row) => {
    const received = n(row.received_bytes)
    const updated = timeOf(row.updated_at)
    return received > 0 && received < n(row.size) && n(row.bytes_per_second) <= 0
      && updated !== null && now - updated >= STALL_AFTER_MS
  })
}

const CHECK_WORD = '(?:sha256|sha-256|checksum|verification|hash)'
const VERIFICATION_FAILURE = new RegExp(`${CHECK_WORD}.*(?:fail|mismatch|invalid)|(?:fail|mismatch).*${CHECK_WORD}`)

export function logReportsVerificationFailure(lines) {
  return (lines ?? []).some((line) => VERIFICATION_FAILURE.test(String(line).toLowerCase()))
}

// issues: { raise (kind, context), resolve (kind) }, both for the selected space.
export function evaluateSpaceIssues(space, status, now, issues) {
  const { raise, resolve } = issues
  if (status.receiver_running) {
    resolve('receiver-start')
    resolve('receiver-port')
  }
  if (status.backup_volume_mismatch || status.backup_volume_unmounted) {
    const kind = status.backup_volume_unmounted ? 'backup-volume-unmounted' : 'backup-volume-mismatch'
    const other = kind === 'backup-volume-unmounted' ? 'backup-volume-mismatch' : 'backup-volume-unmounted'
    for (const gone of [other, 'receiver-start', 'receiver-port', 'missing-folder', 'low-disk']) resolve(gone)
    raise(kind, { space, fingerprintDetail: folderKey(space.path) })
    return
  }
  resolve('backup-volume-unmounted')
  resolve('backup-volume-mismatch')
  if (status.path_exists === false || status.path_is_directory === false) {
    resolve('low-disk')
    raise('missing-folder', { space, fingerprintDetail: folderKey(space.path) })
    return
  }
  resolve('missing-folder')

  const remaining = remainingUploadBytes(status)
  const available = status.backup_volume_available_bytes
  const capacity = n(status.backup_volume_capacity_bytes)
  const auditFailures = n(status.audit_failed_resource_count)
  const transferFailures = n(status.active_upload_failed_resource_count) - n(status.active_upload_audit_failed_resource_count)
  const openBatch = n(status.active_upload_resource_count) > 0 && (remaining > 0 || transferFailures > 0)

  const hasAvailable = typeof available === 'number' && Number.isFinite(available)
  const batchOutgrowsDisk = openBatch && remaining + DISK_SAFETY_RESERVE_BYTES > available
  const nearlyFull = capacity > 0 && available / capacity < NEARLY_FULL_SHARE && available < NEARLY_FULL_BYTES
  if (hasAvailable && (batchOutgrowsDisk || nearlyFull)) raise('low-disk', { space })
  else resolve('low-disk')

  const lines = status.receiver_log_lines ?? []
  const lastLine = lines.length > 0 ? lines[lines.length - 1] : undefined
  const logFailure = transferFailures > 0 && logReportsVerificationFailure(lines)
  if (auditFailures > 0 || logFailure) {
    raise('verification-failed', {
      space,
      failureCount: auditFailures > 0 ? auditFailures : transferFailures,
      backupCopyAuditFailed: auditFailures > 0,
      detail: auditFailures > 0 ? undefined : lastLine,
      fingerprintDetail: auditFailures > 0 ? 'audit' : status.active_upload_id || 'verification',
    })
  } else resolve('verification-failed')

  const stalled = stalledTransferRows(status, now)
  const silentFailures = transferFailures > 0 && n(status.active_upload_uploading_resource_count) <= 0
    && n(status.active_upload_bytes_per_second) <= 0 && !logFailure
  if (openBatch && (stalled.length > 0 || silentFailures)) {
    raise('transfer-stalled', {
      space,
      failureCount: transferFailures,
      detail: stalled[0]?.filename || lastLine || '',
      fingerprintDetail: status.active_upload_id || stalled[0]?.resource_id || 'transfer',
    })
  } else resolve('transfer-stalled')

  const busy = openBatch || n(status.active_upload_pending_resource_count) > 0 || n(status.active_upload_uploading_resource_count) > 0
  const lastSeen = timeOf(status.device_last_seen_at)
  if (status.device_id && busy && n(status.active_upload_bytes_per_second) <= 0 && lastSeen !== null && now - lastSeen >= DEVICE_GONE_AFTER_MS) {
    raise('device-disconnected', { space, fingerprintDetail: status.active_upload_id || status.device_id || 'device' })
  } else resolve('device-disconnected')

  // Raised only by failing commands, an expired code lasts until the next evaluation.
  resolve('pairing-expired')
}
