// The transfer monitor's readings of a space: the current batch as texts (percentage, bytes,
// count, speed, ETA, state, lanes), its rows, the recovery advice, and the network labels of
// the last Wi-Fi check. Nothing is stored here: every figure is read from the polled status
// when asked, with the time of that moment, so ages advance with each poll.
import {
  batchComplete, hasReceivingLane, healthNeedsAttention, isAwaitingConfirmation, isBatchMoving, isVerifyingStatus, liveUploadSpeed, liveUploadStatus,
  parallelActiveCount, secondsSince, STALL_SECONDS, transferAgeLabel, transferHealthClass, transferNeedsAttention,
} from './transferHealth.js'

const n = (value) => Number(value) || 0
const VIDEO_ENDING = /\.(mov|mp4|m4v)$/i
const PHOTO_ENDING = /\.(heic|heif|jpg|jpeg|png|dng|raw)$/i

const PHASE_LABELS = {
  completed: 'Completed', failed: 'Failed', verifying: 'Verifying', active: 'Uploading', retrying: 'Retrying', waiting: 'Queued',
}

const TIERS = { excellent: 'Excellent path', fast: 'Fast path', limited: 'Limited path', slow: 'Slow path' }

export function transferKind(resource) {
  const name = String(resource?.filename ?? '')
  const media = String(resource?.media_type ?? '').toLowerCase()
  if (VIDEO_ENDING.test(name) || media.includes('video')) return 'video'
  if (PHOTO_ENDING.test(name) || media.includes('photo')) return 'photo'
  return 'other'
}

// Unlike the kind, the type label also takes "image" for a photo.
export function transferTypeLabel(resource) {
  const name = String(resource?.filename ?? '')
  const text = `${String(resource?.media_type ?? '').toLowerCase()} ${name.toLowerCase()}`
  if (text.includes('video') || VIDEO_ENDING.test(name)) return 'Video'
  if (text.includes('photo') || text.includes('image') || PHOTO_ENDING.test(name)) return 'Photo'
  return 'Backup file'
}

export function transferRowPercent(resource) {
  const size = n(resource?.size)
  if (size <= 0) return resource?.status === 'verified' ? 100 : 0
  const percent = Math.min(Math.max(Math.round((n(resource.received_bytes) / size) * 100), 0), 100)
  return resource.status === 'verified' ? 100 : Math.min(percent, 99)
}

// `current`: the row is the file the receiver names as active while the batch moves on. The phone
// sends one file after another, so that one is on its way although no byte of it is committed
// yet. A file with every byte in waits for the phone's finish and the check: it is not queued.
function transferPhase(resource, healthClass, current) {
  const status = resource.status
  if (status === 'failed') return 'failed'
  if (status === 'verified') return 'completed'
  if (isVerifyingStatus(status)) return 'verifying'
  if (healthClass === 'stalled') return 'retrying'
  if (status === 'uploading') return n(resource.received_bytes) < n(resource.size) ? 'active' : 'verifying'
  if (current && status === 'pending') return 'active'
  return 'waiting'
}

// ctx: statusFor, networkDiagnostics (ref), translate, formatBytes, formatCount, formatSpeed,
// formatDuration, now (→ milliseconds, Date.now by default)
export function useTransferMonitor(ctx) {
  const t = ctx.translate
  const now = ctx.now ?? (() => Date.now())
  const statusOf = (space) => ctx.statusFor(space)
  const ageLabel = (time) => transferAgeLabel(secondsSince(time, now()), t)

  function backupSpaceCurrentUploadPercent(space) {
    const status = statusOf(space)
    const items = n(status?.active_upload_resource_count)
    if (!status || items === 0) return 0
    if (batchComplete(status)) return 100
    const total = n(status.active_upload_total_bytes)
    const share = total > 0 ? n(status.active_upload_received_bytes) / total : n(status.active_upload_completed_resource_count) / items
    // A batch still running never reads 100.
    return Math.min(Math.max(Math.round(share * 100), 0), 99)
  }

  function backupSpaceCurrentUploadBytesLabel(space) {
    const status = statusOf(space)
    const total = n(status?.active_upload_total_bytes)
    if (total === 0) return t('Waiting for iPhone selection')
    return t('{received} / {total}', { received: ctx.formatBytes(status.active_upload_received_bytes), total: ctx.formatBytes(total) })
  }

  function backupSpaceCurrentUploadCountLabel(space) {
    const status = statusOf(space)
    const items = n(status?.active_upload_resource_count)
    if (items === 0) return t('No current batch')
    return t('{received} / {total}', { received: ctx.formatCount(status.active_upload_completed_resource_count), total: ctx.formatCount(items) })
  }

  function backupSpaceActiveUploadSpeedLabel(space) {
    const live = liveUploadStatus(statusOf(space))
    if (!live) return t('No live transfer')
    if (isAwaitingConfirmation(live)) return t('Waiting for computer confirmation')
    const speed = liveUploadSpeed(live)
    if (speed > 0) return ctx.formatSpeed(speed)
    const received = n(live.active_upload_received_bytes)
    if (n(live.active_upload_pending_resource_count) > 0 && received === 0) return t('Waiting for first chunk from iPhone')
    if (n(live.active_upload_uploading_resource_count) > 0 && received > 0) return t('Waiting for next chunk')
    if (n(live.active_upload_failed_resource_count) > 0) return t('No live transfer')
    return t('Calculating speed')
  }

  function backupSpaceCurrentFileLabel(space) {
    const name = liveUploadStatus(statusOf(space))?.active_resource_name
    return typeof name === 'string' && name !== '' ? name : t('No active file')
  }

  function backupSpaceCurrentUploadEtaLabel(space) {
    const status = statusOf(space)
    if (!status || n(status.active_upload_resource_count) === 0) return t('No current batch')
    if (batchComplete(status)) return t('ETA complete')
    if (!status.receiver_running) return t('Receiver not running')
    if (n(status.active_upload_failed_resource_count) > 0) return t('Current batch needs retry')
    if (isAwaitingConfirmation(status)) return t('Waiting for computer confirmation')
    const received = n(status.active_upload_received_bytes)
    const total = n(status.active_upload_total_bytes)
    const speed = liveUploadSpeed(status)
    if (received >= total || speed <= 0) return t('ETA waiting for speed')
    return t('ETA {time}', { time: ctx.formatDuration((total - received) / speed) })
  }

  function backupSpaceCurrentUploadStateLabel(space) {
    const status = statusOf(space)
    if (!status) return t('No backup progress')
    if (batchComplete(status)) return t('Current batch completed')
    if (!status.receiver_running) return t('Receiver not running')
    if (n(status.active_upload_resource_count) === 0) return t('Receiver ready for next backup')
    const awaiting = isAwaitingConfirmation(status)
    if (!awaiting && n(status.active_upload_bytes_per_second) > 0) return t('Receiving current batch')
    if (n(status.active_upload_failed_resource_count) > 0) return t('Current batch needs retry')
    if (awaiting) return t('Waiting for computer confirmation')
    if (!hasReceivingLane(status) && isBatchMoving(status, now())) return t('Receiving current batch')
    if (n(status.active_upload_uploading_resource_count) > 0) return t('Waiting for next chunk')
    if (n(status.active_upload_pending_resource_count) > 0) return t('Waiting for iPhone to send queued items')
    return t('Preparing current batch')
  }

  function backupSpaceCurrentUploadUpdatedLabel(space) {
    const updated = statusOf(space)?.active_upload_updated_at
    if (!updated) return t('No live update yet')
    return t('Updated {time} ago', { time: ageLabel(updated) })
  }

  const backupSpaceParallelActiveCount = (space) => parallelActiveCount(statusOf(space))

  function backupSpaceParallelLabel(space) {
    const active = backupSpaceParallelActiveCount(space)
    return active > 0 ? t('{active} active', { active }) : t('No active lanes')
  }

  function healthSentence(resource, healthClass, age) {
    const status = resource.status
    const received = n(resource.received_bytes)
    if (status === 'failed') return t('Needs retry from iPhone')
    if (status === 'verified') return t('Verified')
    if (isVerifyingStatus(status)) return t('Verifying')
    if (status === 'uploading' && received >= n(resource.size) && age !== null && age < STALL_SECONDS) return t('Waiting for computer confirmation')
    if (healthClass === 'live') return t('Receiving now')
    if (status === 'pending' && received === 0) return t('Waiting for iPhone')
    if (received > 0 && age !== null && age >= STALL_SECONDS) return t('No new bytes for {time}', { time: transferAgeLabel(age, t) })
    if (received > 0) return t('Waiting for next chunk')
    return t('Waiting')
  }

  function backupSpaceTransferRows(space) {
    const at = now()
    const status = statusOf(space)
    const moving = isBatchMoving(status, at)
    const isCurrent = (resource) => moving && resource.filename === status.active_resource_name
      && (resource.updated_at ?? '') === (status.active_resource_updated_at ?? '')
    return (status?.active_resources ?? []).map((resource) => {
      const healthClass = transferHealthClass(resource, at)
      const phase = transferPhase(resource, healthClass, isCurrent(resource))
      const age = secondsSince(resource.updated_at, at)
      const ageText = transferAgeLabel(age, t)
      const healthLabel = healthSentence(resource, healthClass, age)
      return {
        id: resource.resource_id,
        filename: resource.filename,
        kind: transferKind(resource),
        typeLabel: t(transferTypeLabel(resource)),
        status: resource.status,
        phase,
        phaseLabel: t(PHASE_LABELS[phase]),
        detail: t('Updated {time} ago', { time: ageText }),
        size: ctx.formatBytes(resource.size),
        percent: transferRowPercent(resource),
        bytes: t('{received} / {total}', { received: ctx.formatBytes(resource.received_bytes), total: ctx.formatBytes(resource.size) }),
        speed: ctx.formatSpeed(resource.bytes_per_second),
        age: ageText,
        healthClass,
        healthLabel,
        issueDetail: healthNeedsAttention(resource.status, healthClass) ? healthLabel : '',
      }
    })
  }

  // Items still queued need the phone only once the batch has stopped moving.
  const waitingPending = (status, at) => (isBatchMoving(status, at) ? 0 : n(status?.pending_resource_count))

  function backupSpaceNeedsRecovery(space) {
    const status = statusOf(space)
    if (!status) return false
    const at = now()
    return n(status.failed_resource_count) > 0 || waitingPending(status, at) > 0
      || (status.active_resources ?? []).some((resource) => transferNeedsAttention(resource, at))
  }

  function backupSpaceRecoveryTitle(space) {
    const status = statusOf(space)
    if (n(status?.failed_resource_count) > 0) return t('Resume failed items from iPhone')
    if (waitingPending(status, now()) > 0) return t('Continue pending backup from iPhone')
    return t('Check stalled transfer from iPhone')
  }

  function backupSpaceRecoveryDetail(space) {
    const status = statusOf(space)
    const failed = n(status?.failed_resource_count)
    if (failed > 0) return t('The desktop kept the confirmed byte offsets. Open Kestrova on iPhone and tap Resume to retry {count} failed item(s).', { count: failed })
    const pending = waitingPending(status, now())
    if (pending > 0) return t('The receiver is waiting for iPhone to continue {count} queued item(s). Keep this backup space open and resume on iPhone.', { count: pending })
    const at = now()
    const stalled = (status?.active_resources ?? []).filter((resource) => transferHealthClass(resource, at) === 'stalled').length
    if (stalled > 0) return t('{count} item(s) stopped receiving new bytes. Check Wi-Fi, keep the desktop awake, then resume on iPhone if needed.', { count: stalled })
    return t('The receiver is ready. iPhone controls upload retry because the original media files stay on iOS.')
  }

  // The network half: labels of the last Wi-Fi check.
  const diagnostics = () => ctx.networkDiagnostics.value

  function networkBandLabel() {
    const d = diagnostics()
    if (!d) return t('Not checked')
    if (d.connection_type === 'ethernet') return t('Ethernet')
    if (d.connection_type === 'wifi') return d.wifi_band || t('Wi-Fi band unknown')
    return t('Not on Wi-Fi')
  }

  function networkLinkRateLabel() {
    const d = diagnostics()
    if (d?.connection_type === 'ethernet') return t('Ethernet')
    return n(d?.link_rate_mbps) !== 0 ? `${d.link_rate_mbps} Mbps` : t('Unknown link rate')
  }

  function networkSignalLabel() {
    const d = diagnostics()
    if (!d) return t('Run Wi-Fi check')
    if (typeof d.signal_dbm === 'number') return `${d.signal_dbm} dBm`
    if (typeof d.signal_quality_percent === 'number') return `${d.signal_quality_percent}%`
    return t('Not available')
  }

  function networkTierLabel() {
    const tier = diagnostics()?.performance_tier
    if (!tier) return t('Not checked')
    return t(TIERS[tier] ?? 'Unknown path')
  }

  function networkTierClass() {
    const tier = diagnostics()?.performance_tier
    const known = Object.hasOwn(TIERS, tier ?? '') ? tier : 'unknown'
    return Object.fromEntries(['excellent', 'fast', 'limited', 'slow', 'unknown'].map((name) => [name, name === known]))
  }

  function measuredTransferSpeedLabel(space) {
    const speed = liveUploadSpeed(statusOf(space))
    return speed > 0 ? ctx.formatSpeed(speed) : t('No live transfer')
  }

  function networkMeasuredVsExpectedLabel(space) {
    const speed = liveUploadSpeed(statusOf(space))
    const expected = n(diagnostics()?.expected_throughput_mbps)
    if (speed <= 0) return t('Start a backup to compare real M/s with the Wi-Fi path.')
    if (expected <= 0) return t('Real speed is {speed}; use this value to judge the current path.', { speed: ctx.formatSpeed(speed) })
    const megabits = (speed * 8) / 1000000
    if (megabits < 0.28 * expected) return t('Real speed is far below this link. Check iPhone signal, iCloud original download, mesh hops, or disk writes.')
    if (megabits < 0.55 * expected) return t('Real speed is below the link estimate. Move closer to the router or keep the computer on Ethernet.')
    return t('Real speed matches the current network path.')
  }

  return {
    backupSpaceCurrentUploadPercent, backupSpaceCurrentUploadBytesLabel, backupSpaceCurrentUploadCountLabel,
    backupSpaceActiveUploadSpeedLabel, backupSpaceCurrentFileLabel, backupSpaceCurrentUploadEtaLabel,
    backupSpaceCurrentUploadStateLabel, backupSpaceCurrentUploadUpdatedLabel, backupSpaceParallelActiveCount,
    backupSpaceParallelLabel, backupSpaceTransferRows, backupSpaceNeedsRecovery, backupSpaceRecoveryTitle,
    backupSpaceRecoveryDetail,
    networkBandLabel, networkLinkRateLabel, networkSignalLabel, networkTierLabel, networkTierClass,
    measuredTransferSpeedLabel, networkMeasuredVsExpectedLabel,
  }
}
