// The issue record of each kind: its identity, severity, the dialog texts, the evidence of what
// was checked and the actions that start the fix.
import { friendlyError, DEFAULT_FAILURE } from './errors.js'
import { locationLabel } from './views.js'
import { trustedDeviceLabel } from './deviceLabels.js'
import { networkInterfaceLabel } from './networkLabels.js'
import { DISK_SAFETY_RESERVE_BYTES, remainingUploadBytes, stalledTransferRows } from './issueEvaluation.js'
import { formatBytes, formatSpeed, formatTimestamp } from '../i18n/formatters.js'

export const ISSUE_KINDS = [
  'wifi-unreachable', 'receiver-start', 'receiver-port', 'firewall', 'pairing-expired', 'duplicate-folder',
  'backup-volume-unmounted', 'backup-volume-mismatch', 'missing-folder', 'missing-resource', 'low-disk',
  'transfer-stalled', 'verification-failed', 'device-disconnected', 'generic',
]

export function issueFingerprint(kind, spaceID, detail) {
  return [kind, spaceID || 'global', detail].join(':')
}

export function issueID(kind, fingerprint) {
  return `kestrova-issue-${kind}-${fingerprint.replace(/[^A-Za-z0-9]+/g, '-').slice(-36)}`
}

const RECEIVER_BUSY = 'another receiver is already using this backup folder'
const n = (value) => Number(value) || 0
const positive = (value) => (Number(value) > 0 ? Number(value) : undefined)
const action = (id, label, destructive = false) => ({ id, label, destructive })
const row = (label, value) => ({ label, value: String(value) })

function receiverRecord(kind, { t, status, context }) {
  const busy = context.detail?.trim() === RECEIVER_BUSY
  const portTaken = !busy && kind === 'receiver-port'
  return {
    severity: 'warning',
    blocking: busy || portTaken,
    title: t('The local receiver could not start'),
    summary: busy ? t('Another Kestrova receiver is using this backup folder.')
      : portTaken ? t('The port assigned to this backup space is unavailable. Existing backup files were not changed.')
        : t('Backups are paused until the local receiver is running.'),
    nextStep: busy || portTaken ? t('If another copy of Kestrova Desktop is open, quit it and retry.')
      : t('Restart the local receiver, then tap Continue Backup on the iPhone.'),
    evidence: [
      row(t('Receiver port'), status?.receiver_port ?? t('Unavailable')),
      row(t('Receiver state'), status?.receiver_running ? t('Receiver running') : t('Receiver unavailable')),
    ],
    primaryAction: action('restart-receiver', t('Retry receiver')),
    secondaryAction: action('open-logs', t('View recent logs')),
  }
}

function volumeRecord(title, summary) {
  return ({ t, space }) => ({
    severity: 'danger',
    blocking: true,
    title: t(title),
    summary: t(summary),
    nextStep: t('Reconnect the original backup drive, then refresh the backup space.'),
    evidence: [row(t('Saved location'), space?.path ? locationLabel(space.path, t) : t('Not available'))],
    primaryAction: action('refresh-backup-space', t('Refresh status')),
  })
}

const RECORDS = {
  'wifi-unreachable': ({ t, status, env }) => ({
    severity: 'warning',
    title: t('Cannot reach the iPhone on the local network'),
    summary: t('Kestrova could not complete the local connection. No media was sent to the cloud or removed.'),
    nextStep: t('Confirm the iPhone and this computer use the same local network or router. This computer may use Ethernet or Wi-Fi. Then run the connection check again.'),
    evidence: [
      row(t('Computer network'), networkInterfaceLabel(env.networkDiagnostics, t)),
      row(t('Receiver'), status?.receiver_url || env.receiverURL || t('Not reachable')),
    ],
    primaryAction: action('refresh-network', t('Check connection again')),
    secondaryAction: action('open-wifi-settings', t('Open Wi-Fi settings')),
  }),
  'receiver-start': (parts) => receiverRecord('receiver-start', parts),
  'receiver-port': (parts) => receiverRecord('receiver-port', parts),
  firewall: ({ t, status, env }) => ({
    severity: 'warning',
    title: t('Local incoming connection was blocked'),
    summary: t("The receiver is running, but the iPhone could not reach it through this computer's firewall."),
    nextStep: t('Allow incoming TCP ports 8765–8795 in the firewall, then retry the connection test.'),
    evidence: [
      row(t('Inbound port'), status?.receiver_port ?? '—'),
      row(t('System firewall'), env.environmentCheck ? t('Guidance available') : t('Run system check')),
    ],
    primaryAction: action('open-firewall-settings', t('Open firewall settings')),
    secondaryAction: action('refresh-network', t('Retry connection test')),
  }),
  'pairing-expired': ({ t, env }) => ({
    severity: 'info',
    title: t('This pairing code has expired'),
    summary: t('Expired pairing information is rejected so another device cannot reuse it.'),
    nextStep: t('Generate a new QR code and scan it again from Kestrova on the iPhone or iPad.'),
    evidence: [
      row(t('Code expiry'), env.pairingCodeExpiresAt ? formatTimestamp(env.pairingCodeExpiresAt, env.language) : t('Expired')),
      row(t('Connection'), t('Not paired')),
    ],
    primaryAction: action('refresh-pairing', t('Generate new QR code')),
    secondaryAction: action('open-logs', t('View recent logs')),
  }),
  'duplicate-folder': ({ t, context }) => ({
    severity: 'info',
    title: t('This folder is already a backup space'),
    summary: t('One folder can belong to only one backup space, which prevents duplicate receivers and conflicting device bindings.'),
    nextStep: t('Open the existing backup space, or choose a different local folder.'),
    evidence: [
      row(t('Existing backup space'), context.existingSpace?.name || t('Backup space')),
      row(t('Selected folder'), locationLabel(context.attemptedPath || context.existingSpace?.path, t)),
    ],
    primaryAction: action('select-existing-space', t('Open existing backup space')),
    secondaryAction: action('choose-other-folder', t('Choose another folder')),
  }),
  'backup-volume-unmounted': volumeRecord('The backup drive is disconnected', 'Backups are paused until the original drive is available.'),
  'backup-volume-mismatch': volumeRecord('A different drive is mounted at this backup location', 'Kestrova paused this backup space to keep the current drive untouched.'),
  'missing-folder': ({ t, space }) => ({
    severity: 'danger',
    blocking: true,
    title: t('The backup folder is missing or was renamed'),
    summary: t('Kestrova kept the backup-space record, but the saved folder is no longer available at that location.'),
    nextStep: t('Locate the original moved folder. If it no longer exists, remove only this record from Kestrova.'),
    evidence: [
      row(t('Saved location'), space?.path ? locationLabel(space.path, t) : t('Not available')),
      row(t('Folder state'), t('Not found')),
    ],
    primaryAction: action('relink-folder', t('Locate folder')),
    secondaryAction: action('remove-space', t('Remove from Kestrova'), true),
  }),
  'missing-resource': ({ t, context }) => ({
    severity: 'danger',
    blocking: true,
    title: t('This backup file is missing'),
    summary: t('Kestrova still has its verification record, but the file is no longer available at the recorded location. The backup space itself is still available.'),
    nextStep: t('Restore the file to its recorded path from a trusted copy, then verify the library again.'),
    evidence: [
      row(t('Backup file'), context.resourceName || t('Not available')),
      row(t('Path'), context.resourcePath || t('Not available')),
      row(t('File state'), t('Not found')),
    ],
    primaryAction: action('retry-verification', t('Run verification again')),
    secondaryAction: action('open-folder', t('Open backup folder')),
  }),
  'low-disk': ({ t, status, env }) => {
    const available = status?.backup_volume_available_bytes
    const hasAvailable = typeof available === 'number' && Number.isFinite(available)
    const capacity = n(status?.backup_volume_capacity_bytes)
    const remaining = remainingUploadBytes(status)
    const outgrows = remaining > 0 && hasAvailable && remaining + DISK_SAFETY_RESERVE_BYTES > available
    const bytes = (value) => formatBytes(value, env.language)
    let availableText = t('Unavailable')
    if (hasAvailable) availableText = capacity > 0 ? `${bytes(available)} / ${bytes(capacity)}` : bytes(available)
    return {
      severity: 'warning',
      blocking: true,
      title: t('The backup disk may run out of space'),
      summary: outgrows ? t('The remaining transfer is larger than the safe writable space on the selected backup disk.')
        : t('Kestrova needs free space on this disk to write and verify backups.'),
      nextStep: remaining > 0 ? t('Free disk space or move this backup space to a larger disk, then resume from the iPhone.')
        : t('Free disk space or move this backup space to a larger disk before starting a backup.'),
      evidence: [
        row(t('Available'), availableText),
        row(t('Transfer remaining'), bytes(remaining)),
        row(t('Safety reserve'), bytes(DISK_SAFETY_RESERVE_BYTES)),
      ],
      primaryAction: action('open-folder', t('Open backup folder')),
      secondaryAction: action('open-disk-settings', t('Open disk utility')),
    }
  },
  'transfer-stalled': ({ t, status, context, env }) => ({
    severity: 'warning',
    title: t('The transfer stopped receiving new data'),
    summary: t('Kestrova kept every confirmed byte offset. Completed files remain verified and will not be sent again.'),
    nextStep: t('Restore the local Wi-Fi connection, keep Kestrova open, then resume the pending items from the iPhone.'),
    evidence: [
      row(t('Affected items'), Math.max(stalledTransferRows(status, env.now).length, n(context.failureCount), 1)),
      row(t('Current speed'), formatSpeed(status?.active_upload_bytes_per_second)),
      row(t('Confirmed data'), formatBytes(status?.active_upload_received_bytes, env.language)),
    ],
    primaryAction: action('resume-transfer', t('Prepare automatic resume')),
    secondaryAction: action('open-logs', t('View recent logs')),
  }),
  'verification-failed': ({ t, status, context }) => ({
    severity: 'danger',
    blocking: true,
    title: t('A file failed integrity verification'),
    summary: t('Kestrova did not mark this file as safely backed up, so it cannot be used to release iPhone storage.'),
    nextStep: t('Run verification again. If it still fails, resume this item from the iPhone so Kestrova can replace the unverified copy.'),
    evidence: [
      row(t('Failed items'), positive(context.failureCount) ?? positive(status?.failed_resource_count) ?? 1),
      row(t('Verification'), context.backupCopyAuditFailed ? t('Needs attention') : t('SHA-256 did not pass')),
    ],
    primaryAction: action('retry-verification', t('Run verification again')),
    secondaryAction: action('open-logs', t('View verification evidence')),
  }),
  'device-disconnected': ({ t, status, env }) => ({
    severity: 'info',
    title: t('The iOS device disconnected'),
    summary: t('Kestrova preserved the pairing and transfer checkpoints for automatic reconnection.'),
    nextStep: t('Bring the iPhone back to the same local network or router and open Kestrova. This computer may use Ethernet or Wi-Fi. The transfer will continue from the confirmed offset.'),
    evidence: [
      row(t('Device'), status ? trustedDeviceLabel(status, t) : t('iPhone or iPad')),
      row(t('Last seen'), status?.device_last_seen_at ? formatTimestamp(status.device_last_seen_at, env.language) : t('Not available')),
      row(t('Pending items'), status?.active_upload_pending_resource_count ?? status?.pending_resource_count ?? 0),
    ],
    primaryAction: action('refresh-device', t('Check for iPhone again')),
    secondaryAction: action('open-logs', t('View recent logs')),
  }),
  generic: ({ t, space, context }) => ({
    severity: 'warning',
    title: t(friendlyError(context.detail || DEFAULT_FAILURE)),
    summary: t('The requested action did not complete. Existing backup files were not changed.'),
    nextStep: t('Run a local system check, then review the recent redacted logs if the problem continues.'),
    evidence: [],
    primaryAction: action('run-system-check', t('Run system check')),
    secondaryAction: space ? action('open-logs', t('View recent logs')) : undefined,
  }),
}

// env: selectedSpace, statusFor (space) → status, translate, language, receiverURL,
// networkDiagnostics, environmentCheck, pairingCodeExpiresAt, now (ms)
export function buildIssue(kind, context, env) {
  const known = Object.hasOwn(RECORDS, kind) ? kind : 'generic'
  const space = known === 'duplicate-folder' ? context.existingSpace ?? null : context.space ?? env.selectedSpace ?? null
  const status = space ? env.statusFor(space) : null
  const detail = known === 'low-disk'
    ? ''
    : context.fingerprintDetail || status?.active_upload_id || context.existingSpace?.id || ''
  const fingerprint = issueFingerprint(kind, space?.id, detail)
  const t = env.translate
  const record = RECORDS[known]({ t, space, status, context, env })
  const spaceRow = space && known !== 'duplicate-folder' ? [row(t('Backup space'), space.name)] : []
  const issue = {
    id: issueID(kind, fingerprint),
    fingerprint,
    kind,
    severity: record.severity,
    spaceID: space?.id,
    title: record.title,
    summary: record.summary,
    nextStep: record.nextStep,
    evidence: [...spaceRow, ...record.evidence],
    primaryAction: record.primaryAction,
    blocking: Boolean(record.blocking),
  }
  if (record.secondaryAction) issue.secondaryAction = record.secondaryAction
  const technicalDetail = typeof context.detail === 'string' ? context.detail.trim() : ''
  if (technicalDetail) issue.technicalDetail = technicalDetail
  return issue
}
