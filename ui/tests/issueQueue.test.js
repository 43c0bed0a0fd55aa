import { describe, expect, it } from 'vitest'
import catalogue from '../src/i18n/catalogue.json'
import { translateFor } from '../src/i18n/localization.js'
import { useIssueQueue, DISMISSAL_WINDOW_MS } from '../src/app/useIssueQueue.js'
import { buildIssue, ISSUE_KINDS } from '../src/app/issues.js'
import { localStatus } from './support/fixtures.js'

const issue = (fingerprint, extra = {}) => ({ fingerprint, kind: fingerprint.split(':')[0], title: fingerprint, ...extra })
const keys = new Set(catalogue.map((row) => row.en))
const GiB = 1024 ** 3
const NOW = Date.parse('2025-03-01T12:00:00Z')

describe('useIssueQueue', () => {
  it('keeps one issue per fingerprint and refreshes the shown one', () => {
    const q = useIssueQueue()
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'))).toBe(true)
    expect(q.presentIssue(issue('transfer-stalled:s1:u1', { title: 'fresh' }))).toBe(false)
    expect(q.currentIssue.value.title).toBe('fresh')
    q.presentIssue(issue('firewall:s1:x'))
    expect(q.presentIssue(issue('firewall:s1:x'))).toBe(false)
    expect(q.queuedIssues.value).toHaveLength(1)
  })

  it('keeps a dismissed issue quiet for five minutes unless forced', () => {
    let now = 1000
    const q = useIssueQueue(() => now)
    q.presentIssue(issue('transfer-stalled:s1:u1'))
    q.dismissIssue()
    now += DISMISSAL_WINDOW_MS - 1
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'))).toBe(false)
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'), true)).toBe(true)
    q.completeIssue()
    now += 1
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'))).toBe(true)
  })

  it('puts a blocking issue in front and keeps at most three waiting', () => {
    const q = useIssueQueue()
    q.presentIssue(issue('a:s:1'))
    for (const n of [2, 3, 4]) q.presentIssue(issue(`a:s:${n}`))
    expect(q.queuedIssues.value.map((i) => i.fingerprint)).toEqual(['a:s:2', 'a:s:3', 'a:s:4'])
    q.presentIssue(issue('low-disk:s:', { blocking: true }))
    expect(q.currentIssue.value.fingerprint).toBe('low-disk:s:')
    expect(q.queuedIssues.value.map((i) => i.fingerprint)).toEqual(['a:s:1', 'a:s:2', 'a:s:3'])
    q.presentIssue(issue('a:s:5'))
    expect(q.queuedIssues.value.map((i) => i.fingerprint)).toEqual(['a:s:2', 'a:s:3', 'a:s:5'])
    // A second blocking issue waits behind the blocking one.
    q.presentIssue(issue('missing-folder:s:k', { blocking: true }))
    expect(q.currentIssue.value.fingerprint).toBe('low-disk:s:')
  })

  it('resolves by kind and space and keeps issues of the selected space only', () => {
    const q = useIssueQueue()
    q.presentIssue(issue('missing-folder:s1:k', { spaceID: 's1' }))
    q.presentIssue(issue('missing-folder:s2:k', { spaceID: 's2' }))
    q.presentIssue(issue('generic:global:x'))
    q.resolveIssue('missing-folder', 's1')
    expect(q.currentIssue.value.fingerprint).toBe('missing-folder:s2:k')
    q.keepIssuesForSpace('s1')
    expect(q.currentIssue.value.fingerprint).toBe('generic:global:x')
    q.clearIssues()
    expect(q.currentIssue.value).toBeNull()
  })
})

// What the App hands the builder; `used` collects every text that went through translate.
function environment(status, extra = {}) {
  const used = []
  const space = { id: 'space-1', name: 'Photos', path: '/home/alex/Pictures/Photos' }
  return {
    used,
    space,
    env: {
      selectedSpace: space,
      statusFor: () => status,
      translate: (key, params) => {
        used.push(key)
        return translateFor(key, 'en', params)
      },
      language: 'en',
      receiverURL: 'http://127.0.0.1:8765',
      networkDiagnostics: null,
      environmentCheck: null,
      pairingCodeExpiresAt: null,
      now: NOW,
      ...extra,
    },
  }
}

const evidence = (built) => Object.fromEntries(built.evidence.map((entry) => [entry.label, entry.value]))

describe('buildIssue', () => {
  it.each([
    ['low-disk', { fingerprintDetail: 'ignored' }, 'low-disk:space-1:'],
    ['transfer-stalled', {}, 'transfer-stalled:space-1:upload-9'],
    ['firewall', { fingerprintDetail: 'connection refused' }, 'firewall:space-1:connection refused'],
    ['duplicate-folder', { existingSpace: { id: 'space-2', name: 'Old' }, fingerprintDetail: 'space-2' }, 'duplicate-folder:space-2:space-2'],
  ])('fingerprint and id of %s', (kind, context, fingerprint) => {
    const built = buildIssue(kind, context, environment(localStatus('space-1', { active_upload_id: 'upload-9' })).env)
    expect(built.fingerprint).toBe(fingerprint)
    expect(built.id).toBe(`kestrova-issue-${kind}-${fingerprint.replace(/[^A-Za-z0-9]+/g, '-').slice(-36)}`)
  })

  it('uses "global" without a space and keeps only the last 36 characters in the id', () => {
    const { env } = environment(null, { selectedSpace: null })
    const built = buildIssue('generic', { fingerprintDetail: 'x'.repeat(80) }, env)
    expect(built.fingerprint).toBe(`generic:global:${'x'.repeat(80)}`)
    expect(built.id).toBe(`kestrova-issue-generic-${'x'.repeat(36)}`)
    expect(built.secondaryAction).toBeUndefined()
    expect(built.evidence).toEqual([])
  })

  // kind → severity, blocking, primary, secondary
  const KINDS = {
    'wifi-unreachable': ['warning', false, 'refresh-network', 'open-wifi-settings'],
    'receiver-start': ['warning', false, 'restart-receiver', 'open-logs'],
    'receiver-port': ['warning', true, 'restart-receiver', 'open-logs'],
    firewall: ['warning', false, 'open-firewall-settings', 'refresh-network'],
    'pairing-expired': ['info', false, 'refresh-pairing', 'open-logs'],
    'duplicate-folder': ['info', false, 'select-existing-space', 'choose-other-folder'],
    'backup-volume-unmounted': ['danger', true, 'refresh-backup-space', undefined],
    'backup-volume-mismatch': ['danger', true, 'refresh-backup-space', undefined],
    'missing-folder': ['danger', true, 'relink-folder', 'remove-space'],
    'missing-resource': ['danger', true, 'retry-verification', 'open-folder'],
    'low-disk': ['warning', true, 'open-folder', 'open-disk-settings'],
    'transfer-stalled': ['warning', false, 'resume-transfer', 'open-logs'],
    'verification-failed': ['danger', true, 'retry-verification', 'open-logs'],
    'device-disconnected': ['info', false, 'refresh-device', 'open-logs'],
    generic: ['warning', false, 'run-system-check', 'open-logs'],
  }

  it('has a record for every kind, in texts that are all catalogue keys', () => {
    expect(Object.keys(KINDS).sort()).toEqual([...ISSUE_KINDS].sort())
    for (const [kind, [severity, blocking, primary, secondary]] of Object.entries(KINDS)) {
      const { env, used } = environment(localStatus('space-1'))
      const context = { existingSpace: { id: 'space-2', name: 'Old', path: '/srv/old' }, detail: ' a detail ' }
      const built = buildIssue(kind, context, env)
      expect([built.severity, built.blocking, built.primaryAction.id, built.secondaryAction?.id], kind).toEqual([severity, blocking, primary, secondary])
      expect(built.technicalDetail).toBe('a detail')
      expect(built.evidence[0]?.label === 'Backup space', kind).toBe(kind !== 'duplicate-folder')
      expect(built.title && built.summary && built.nextStep, kind).toBeTruthy()
      expect(used.filter((key) => !keys.has(key)), kind).toEqual([])
    }
    const missing = buildIssue('missing-folder', {}, environment(localStatus('space-1')).env)
    expect(missing.secondaryAction).toEqual({ id: 'remove-space', label: 'Remove from Kestrova', destructive: true })
  })

  it('tells a busy folder and a taken port apart from a receiver that did not start', () => {
    const { env } = environment(localStatus('space-1', { receiver_running: false, receiver_port: null }))
    const busy = buildIssue('receiver-start', { detail: 'another receiver is already using this backup folder' }, env)
    expect([busy.blocking, busy.summary, busy.nextStep]).toEqual([true, 'Another Kestrova receiver is using this backup folder.', 'If another copy of Kestrova Desktop is open, quit it and retry.'])
    const port = buildIssue('receiver-port', { detail: 'unable to bind native receiver port' }, env)
    expect(port.summary).toBe('The port assigned to this backup space is unavailable. Existing backup files were not changed.')
    const start = buildIssue('receiver-start', { detail: 'boom' }, env)
    expect([start.blocking, start.summary]).toEqual([false, 'Backups are paused until the local receiver is running.'])
    expect(evidence(start)).toMatchObject({ 'Receiver port': 'Unavailable', 'Receiver state': 'Receiver unavailable' })
  })

  it.each([
    ['a batch larger than the disk', { active_upload_total_bytes: 10e9, active_upload_received_bytes: 0, backup_volume_available_bytes: 11 * GiB, backup_volume_capacity_bytes: 0 },
      'The remaining transfer is larger than the safe writable space on the selected backup disk.', 'Free disk space or move this backup space to a larger disk, then resume from the iPhone.', '11 GB', '9.3 GB'],
    ['a nearly full disk', { backup_volume_available_bytes: 4 * GiB, backup_volume_capacity_bytes: 200 * GiB },
      'Kestrova needs free space on this disk to write and verify backups.', 'Free disk space or move this backup space to a larger disk before starting a backup.', '4.0 GB / 200 GB', '0 B'],
    ['no figure', { backup_volume_available_bytes: null },
      'Kestrova needs free space on this disk to write and verify backups.', 'Free disk space or move this backup space to a larger disk before starting a backup.', 'Unavailable', '0 B'],
  ])('low-disk with %s', (_name, figures, summary, nextStep, available, remaining) => {
    const built = buildIssue('low-disk', {}, environment(localStatus('space-1', figures)).env)
    expect([built.summary, built.nextStep]).toEqual([summary, nextStep])
    expect(evidence(built)).toEqual({ 'Backup space': 'Photos', Available: available, 'Transfer remaining': remaining, 'Safety reserve': '2.0 GB' })
  })

  it('fills the evidence of transfers, verification, devices, pairing and the network', () => {
    const status = localStatus('space-1', {
      active_upload_bytes_per_second: 0, active_upload_received_bytes: 1536, failed_resource_count: 4,
      device_name: null, device_count: 2, device_last_seen_at: null, active_upload_pending_resource_count: 7, receiver_port: 8766,
      active_resources: [1, 2].map((i) => ({ resource_id: `r${i}`, received_bytes: 5, size: 10, bytes_per_second: 0, updated_at: new Date(NOW - 60000).toISOString() })),
    })
    const { env } = environment(status, { networkDiagnostics: { connection_type: 'wifi', active_interface: 'wlp2s0', wifi_band: '5 GHz' }, environmentCheck: {} })
    expect(evidence(buildIssue('transfer-stalled', { failureCount: 1 }, env))).toMatchObject({ 'Affected items': '2', 'Current speed': '0.0 M/s', 'Confirmed data': '1.5 KB' })
    expect(evidence(buildIssue('verification-failed', {}, env))).toMatchObject({ 'Failed items': '4', Verification: 'SHA-256 did not pass' })
    expect(evidence(buildIssue('verification-failed', { failureCount: 2, backupCopyAuditFailed: true }, env))).toMatchObject({ 'Failed items': '2', Verification: 'Needs attention' })
    expect(evidence(buildIssue('device-disconnected', {}, env))).toMatchObject({ Device: '2 trusted devices', 'Last seen': 'Not available', 'Pending items': '7' })
    expect(evidence(buildIssue('pairing-expired', {}, env))).toMatchObject({ 'Code expiry': 'Expired', Connection: 'Not paired' })
    expect(evidence(buildIssue('wifi-unreachable', {}, env))).toMatchObject({ 'Computer network': 'wlp2s0 · 5 GHz', Receiver: 'https://192.168.1.20:8765' })
    expect(evidence(buildIssue('firewall', {}, env))).toMatchObject({ 'Inbound port': '8766', 'System firewall': 'Guidance available' })
    expect(evidence(buildIssue('missing-resource', { resourceName: 'IMG_1.HEIC', resourcePath: '/p/IMG_1.HEIC' }, env)))
      .toMatchObject({ 'Backup file': 'IMG_1.HEIC', Path: '/p/IMG_1.HEIC', 'File state': 'Not found' })
    expect(evidence(buildIssue('duplicate-folder', { existingSpace: { id: 'o', name: '', path: '/srv/a/Old' }, attemptedPath: '' }, env)))
      .toEqual({ 'Existing backup space': 'Backup space', 'Selected folder': 'a/Old' })
  })

  it('titles a generic issue with the friendly text of its detail', () => {
    const { env } = environment(null)
    expect(buildIssue('generic', { detail: 'Receiver request failed: timeout' }, env).title)
      .toBe('Receiver is not reachable. Check that Kestrova Desktop and the iPhone are on the same local network.')
    expect(buildIssue('generic', {}, env).title).toBe('Kestrova could not complete that action.')
  })

  it('translates the record into the App language', () => {
    const { env } = environment(localStatus('space-1'))
    env.translate = (key, params) => translateFor(key, 'zh-Hant', params)
    expect(buildIssue('low-disk', {}, env).title).toBe(translateFor('The backup disk may run out of space', 'zh-Hant'))
  })
})
