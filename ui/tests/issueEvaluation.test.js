import { describe, expect, it } from 'vitest'
import { evaluateSpaceIssues, logReportsVerificationFailure } from '../src/app/issueEvaluation.js'
import { localStatus } from './support/fixtures.js'

const GiB = 1024 ** 3
const NOW = Date.parse('2025-03-01T12:00:00Z')
const ago = (ms) => new Date(NOW - ms).toISOString()
const space = { id: 's1', name: 'Photos', path: '/Media/Disk/Photos/' }

// The kinds raised (with their context) and resolved by one evaluation.
function evaluate(extra) {
  const raised = {}
  const resolved = []
  evaluateSpaceIssues(space, localStatus('s1', extra), NOW, {
    raise: (kind, context) => { raised[kind] = context },
    resolve: (kind) => resolved.push(kind),
  })
  return { raised, resolved, kinds: Object.keys(raised) }
}

const batch = (extra) => ({
  active_upload_id: 'u1', active_upload_resource_count: 4, active_upload_total_bytes: 1000, active_upload_received_bytes: 500, ...extra,
})
const halfRow = (updatedAgo, extra = {}) => ({ resource_id: 'r1', filename: 'IMG_1.MOV', received_bytes: 50, size: 100, bytes_per_second: 0, updated_at: ago(updatedAgo), ...extra })

describe('issue evaluation', () => {
  it.each([
    ['10 GB remaining with 11 GiB free', batch({ active_upload_total_bytes: 10e9, active_upload_received_bytes: 0, backup_volume_available_bytes: 11 * GiB, backup_volume_capacity_bytes: 1000 * GiB }), true],
    ['10 GB remaining with 13 GiB free at 20 %', batch({ active_upload_total_bytes: 10e9, active_upload_received_bytes: 0, backup_volume_available_bytes: 13 * GiB, backup_volume_capacity_bytes: 65 * GiB }), false],
    ['4 GiB free of 200 GiB without a batch', { backup_volume_available_bytes: 4 * GiB, backup_volume_capacity_bytes: 200 * GiB }, true],
    ['6 GiB free of 400 GiB', { backup_volume_available_bytes: 6 * GiB, backup_volume_capacity_bytes: 400 * GiB }, false],
    ['no free-space figure', { backup_volume_available_bytes: null, backup_volume_capacity_bytes: 0 }, false],
    ['a finished batch on a nearly full disk of unknown size', { active_upload_resource_count: 3, backup_volume_available_bytes: 1, backup_volume_capacity_bytes: 0 }, false],
  ])('low disk: %s', (_name, figures, raises) => {
    const { kinds, resolved } = evaluate(figures)
    expect(kinds.includes('low-disk')).toBe(raises)
    expect(resolved.includes('low-disk')).toBe(!raises)
  })

  it.each([
    ['44 s without data', batch({ active_resources: [halfRow(44000)] }), false],
    ['45 s without data', batch({ active_resources: [halfRow(45000)] }), true],
    ['45 s but still a speed', batch({ active_resources: [halfRow(45000, { bytes_per_second: 10 })] }), false],
    ['45 s on a finished row', batch({ active_resources: [halfRow(45000, { received_bytes: 100 })] }), false],
    ['45 s with the batch closed', { active_resources: [halfRow(45000)] }, false],
    ['failures and nothing moving', batch({ active_upload_failed_resource_count: 2 }), true],
    ['failures while another file uploads', batch({ active_upload_failed_resource_count: 2, active_upload_uploading_resource_count: 1 }), false],
  ])('stall: %s', (_name, figures, raises) => {
    const { kinds, resolved } = evaluate(figures)
    expect(kinds.includes('transfer-stalled')).toBe(raises)
    expect(resolved.includes('transfer-stalled')).toBe(!raises)
  })

  it('names the stalled file and fingerprints the upload', () => {
    const { raised } = evaluate(batch({ active_upload_failed_resource_count: 1, active_resources: [halfRow(60000)] }))
    expect(raised['transfer-stalled']).toEqual({ space, failureCount: 1, detail: 'IMG_1.MOV', fingerprintDetail: 'u1' })
  })

  it.each([
    ['89 s', 89000, 0, false],
    ['90 s', 90000, 0, true],
    ['90 s with a speed', 90000, 1, false],
  ])('device gone after %s while the batch waits', (_name, seen, speed, raises) => {
    const { kinds, raised } = evaluate(batch({ device_id: 'phone-1', device_last_seen_at: ago(seen), active_upload_bytes_per_second: speed }))
    expect(kinds.includes('device-disconnected')).toBe(raises)
    if (raises) expect(raised['device-disconnected'].fingerprintDetail).toBe('u1')
  })

  it('raises verification from audits first, else from a checksum failure in the log', () => {
    const audit = evaluate(batch({ audit_failed_resource_count: 3, active_upload_failed_resource_count: 1, receiver_log_lines: ['sha256 mismatch'] }))
    expect(audit.raised['verification-failed']).toEqual({ space, failureCount: 3, backupCopyAuditFailed: true, detail: undefined, fingerprintDetail: 'audit' })
    const log = evaluate(batch({ active_upload_failed_resource_count: 2, receiver_log_lines: ['[t] resource_failed reason=SHA-256 mismatch', 'last'] }))
    expect(log.raised['verification-failed']).toEqual({ space, failureCount: 2, backupCopyAuditFailed: false, detail: 'last', fingerprintDetail: 'u1' })
    // A checksum failure is a verification issue, not a stall.
    expect(log.kinds).not.toContain('transfer-stalled')
    expect(evaluate(batch({ receiver_log_lines: ['sha256 mismatch'] })).kinds).not.toContain('verification-failed')
  })

  it.each([
    ['checksum failed', true], ['hash mismatch on chunk', true], ['verification invalid', true], ['failed sha-256', true],
    ['mismatch in hash', true], ['upload failed', false], ['sha256 ok', false], ['invalid verification', false],
  ])('log line "%s" reports a verification failure: %s', (line, expected) => {
    expect(logReportsVerificationFailure([line])).toBe(expected)
  })

  it('lets an unmounted drive replace the receiver, folder and disk issues', () => {
    const { kinds, raised, resolved } = evaluate({ backup_volume_unmounted: true, backup_volume_mismatch: true, receiver_running: false, path_exists: false })
    expect(kinds).toEqual(['backup-volume-unmounted'])
    expect(raised['backup-volume-unmounted'].fingerprintDetail).toBe('/media/disk/photos')
    expect(resolved).toEqual(['backup-volume-mismatch', 'receiver-start', 'receiver-port', 'missing-folder', 'low-disk'])
    expect(evaluate({ backup_volume_mismatch: true }).kinds).toEqual(['backup-volume-mismatch'])
  })

  it('raises a missing folder and stops there', () => {
    const { kinds, resolved } = evaluate({ path_is_directory: false, backup_volume_available_bytes: 1 })
    expect(kinds).toEqual(['missing-folder'])
    expect(resolved).toEqual(['receiver-start', 'receiver-port', 'backup-volume-unmounted', 'backup-volume-mismatch', 'low-disk'])
  })

  it('clears everything and the pairing issue when all is well', () => {
    const { kinds, resolved } = evaluate({})
    expect(kinds).toEqual([])
    expect(resolved).toEqual(expect.arrayContaining(['receiver-start', 'missing-folder', 'low-disk', 'verification-failed', 'transfer-stalled', 'device-disconnected', 'pairing-expired']))
  })
})
