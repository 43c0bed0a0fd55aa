// The identity of an issue record: its space, fingerprint and id. The dialog texts, evidence and
// actions of each kind are filled in by the issue dialog's own module.
import { friendlyError, DEFAULT_FAILURE } from './errors.js'

const SEVERITY = {
  'pairing-expired': 'info', 'duplicate-folder': 'info', 'device-disconnected': 'info',
  'backup-volume-unmounted': 'danger', 'backup-volume-mismatch': 'danger', 'missing-folder': 'danger',
  'missing-resource': 'danger', 'verification-failed': 'danger',
}

export function issueFingerprint(kind, spaceID, detail) {
  return [kind, spaceID || 'global', detail].join(':')
}

export function issueID(kind, fingerprint) {
  return `kestrova-issue-${kind}-${fingerprint.replace(/[^A-Za-z0-9]+/g, '-').slice(-36)}`
}

// env: selectedSpace (space or null), statusFor (space) → status
export function buildIssue(kind, context, env) {
  const space = kind === 'duplicate-folder' ? context.existingSpace ?? null : context.space ?? env.selectedSpace ?? null
  const status = space ? env.statusFor(space) : null
  const detail = kind === 'low-disk'
    ? ''
    : context.fingerprintDetail || status?.active_upload_id || context.existingSpace?.id || ''
  const fingerprint = issueFingerprint(kind, space?.id, detail)
  const technicalDetail = typeof context.detail === 'string' && context.detail.trim() ? context.detail.trim() : undefined
  return {
    id: issueID(kind, fingerprint),
    fingerprint,
    kind,
    severity: SEVERITY[kind] ?? 'warning',
    spaceID: space?.id,
    title: friendlyError(context.detail ?? DEFAULT_FAILURE),
    summary: '',
    nextStep: '',
    evidence: space && kind !== 'duplicate-folder' ? [{ label: 'Backup space', value: space.name }] : [],
    primaryAction: { id: 'run-system-check', label: 'Run system check', destructive: false },
    technicalDetail,
    blocking: false,
    context,
  }
}
