// The transfer monitor's figures on the statuses a real receiver gave during an upload, and
// the rules where the recording cannot reach (awaiting confirmation, stalls by the second).
import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { useTransferMonitor, transferKind, transferTypeLabel } from '../src/app/useTransferMonitor.js'
import { transferHealthClass } from '../src/app/transferHealth.js'
import { isBackupSpaceReceiving } from '../src/app/spaceStatus.js'
import { formatBytes, formatCount, formatDuration, formatSpeed } from '../src/i18n/formatters.js'
import { recordedStatus, secondsAfter } from './fixtures/receiverUpload.js'
import { strictTranslate } from './support/strictTranslate.js'

const SPACE = { id: 'space-family' }

function monitorOf(status, { now = Date.now(), diagnostics = null } = {}) {
  return useTransferMonitor({
    statusFor: () => status, networkDiagnostics: ref(diagnostics), translate: strictTranslate(), now: () => now,
    formatBytes, formatCount, formatSpeed, formatDuration,
  })
}

const figures = (m) => ({
  percent: m.backupSpaceCurrentUploadPercent(SPACE), bytes: m.backupSpaceCurrentUploadBytesLabel(SPACE),
  count: m.backupSpaceCurrentUploadCountLabel(SPACE), speed: m.backupSpaceActiveUploadSpeedLabel(SPACE),
  eta: m.backupSpaceCurrentUploadEtaLabel(SPACE), state: m.backupSpaceCurrentUploadStateLabel(SPACE),
  file: m.backupSpaceCurrentFileLabel(SPACE), lanes: m.backupSpaceParallelLabel(SPACE),
})

describe('the recorded upload, step by step', () => {
  it.each([
    ['receiver-ready', { percent: 0, bytes: 'Waiting for iPhone selection', count: 'No current batch', speed: 'No live transfer', eta: 'No current batch', state: 'Receiver ready for next backup', file: 'No active file', lanes: 'No active lanes' }],
    ['manifest-accepted', { percent: 0, bytes: '0 B / 245 MB', count: '0 / 4', speed: 'Waiting for first chunk from iPhone', eta: 'ETA waiting for speed', state: 'Waiting for iPhone to send queued items', file: 'IMG_0001.HEIC', lanes: 'No active lanes' }],
    ['video-halfway', { percent: 47, bytes: '115 MB / 245 MB', count: '1 / 4', speed: '105 M/s', eta: 'ETA 1s', state: 'Receiving current batch', file: 'IMG_0002.MOV', lanes: '1 active' }],
    ['photo-first-chunk', { percent: 89, bytes: '219 MB / 245 MB', count: '2 / 4', speed: 'Waiting for next chunk', eta: 'ETA waiting for speed', state: 'Waiting for next chunk', file: 'IMG_0003.JPG', lanes: '1 active' }],
    // Every byte is in but one file failed its check: the batch is not complete, so not 100.
    ['item-failed', { percent: 99, bytes: '245 MB / 245 MB', count: '3 / 4', speed: 'No live transfer', eta: 'Current batch needs retry', state: 'Current batch needs retry', file: 'No active file', lanes: 'No active lanes' }],
    ['second-batch-complete', { percent: 100, bytes: '5.0 MB / 5.0 MB', count: '2 / 2', speed: 'No live transfer', eta: 'ETA complete', state: 'Current batch completed', file: 'No active file', lanes: 'No active lanes' }],
  ])('%s', (name, expected) => {
    expect(figures(monitorOf(recordedStatus(name)))).toEqual(expected)
  })

  it('counts the space as receiving while the batch is open and no longer once it is complete', () => {
    expect(['manifest-accepted', 'video-halfway', 'photo-stalled', 'item-failed', 'second-batch-complete'].map((name) => isBackupSpaceReceiving(recordedStatus(name))))
      .toEqual([true, true, true, true, false])
  })

  it('builds one row per transferring resource, in the order the status gives', () => {
    const status = recordedStatus('video-halfway')
    const rows = monitorOf(status, { now: secondsAfter(status.active_upload_updated_at, 3) }).backupSpaceTransferRows(SPACE)
    expect(rows.map((row) => [row.filename, row.kind, row.typeLabel, row.phase, row.phaseLabel, row.percent, row.healthClass, row.healthLabel])).toEqual([
      ['IMG_0002.MOV', 'video', 'Video', 'active', 'Uploading', 56, 'live', 'Receiving now'],
      ['IMG_0003.JPG', 'photo', 'Photo', 'waiting', 'Queued', 0, 'waiting', 'Waiting for iPhone'],
      ['IMG_0004.HEIC', 'photo', 'Photo', 'waiting', 'Queued', 0, 'waiting', 'Waiting for iPhone'],
      ['IMG_0001.HEIC', 'photo', 'Photo', 'completed', 'Completed', 100, 'completed', 'Verified'],
    ])
    expect(rows[0]).toMatchObject({ size: '200 MB', bytes: '112 MB / 200 MB', speed: '105 M/s', age: '3s', detail: 'Updated 3s ago', issueDetail: '' })
  })
})

describe('a row that gets no new bytes', () => {
  const stalledAt = (seconds) => {
    const status = recordedStatus('photo-stalled')
    const monitor = monitorOf(status, { now: secondsAfter(status.active_resources[0].updated_at, seconds) })
    return { monitor, row: monitor.backupSpaceTransferRows(SPACE)[0] }
  }

  it('waits for 19 s and is stalled, shown as retrying, from 20 s on', () => {
    expect(stalledAt(19).row).toMatchObject({ filename: 'IMG_0003.JPG', healthClass: 'waiting', phase: 'active', healthLabel: 'Waiting for next chunk', issueDetail: '' })
    expect(stalledAt(20).row).toMatchObject({ healthClass: 'stalled', phase: 'retrying', phaseLabel: 'Retrying', issueDetail: 'No new bytes for 20s' })
    expect(stalledAt(125).row.issueDetail).toBe('No new bytes for 2m')
  })

  it('asks for a check of the stalled transfer once nothing else is pending', () => {
    const status = { ...recordedStatus('photo-stalled'), pending_resource_count: 0 }
    status.active_resources = status.active_resources.filter((row) => row.status !== 'pending')
    const monitor = monitorOf(status, { now: secondsAfter(status.active_resources[0].updated_at, 25) })
    expect([monitor.backupSpaceNeedsRecovery(SPACE), monitor.backupSpaceRecoveryTitle(SPACE), monitor.backupSpaceRecoveryDetail(SPACE)]).toEqual([
      true, 'Check stalled transfer from iPhone',
      '1 item stopped receiving new bytes. Check Wi-Fi, keep the desktop awake, then resume on iPhone if needed.',
    ])
  })

  it.each([
    ['verifying, however old', { status: 'verifying', received_bytes: 5, size: 10, updated_at: '2020-01-01T00:00:00Z' }, 'waiting'],
    ['with an unreadable time', { status: 'uploading', received_bytes: 5, size: 10, updated_at: 'not a time' }, 'waiting'],
    ['with a speed', { status: 'uploading', received_bytes: 5, size: 10, bytes_per_second: 3, updated_at: '2020-01-01T00:00:00Z' }, 'live'],
    ['with no speed a minute old', { status: 'uploading', received_bytes: 5, size: 10, bytes_per_second: null, updated_at: '2020-01-01T00:00:00Z' }, 'stalled'],
    ['failed', { status: 'failed', received_bytes: 5, size: 10 }, 'failed'],
  ])('a row %s is %s', (_name, row, expected) => {
    expect(transferHealthClass(row, Date.parse('2020-01-01T00:01:00Z'))).toBe(expected)
  })
})

describe('the end of a batch', () => {
  // All bytes of the recorded video, with nothing left pending: the receiver still has to confirm.
  const confirming = () => {
    const status = recordedStatus('video-all-bytes')
    status.active_resources = status.active_resources.filter((row) => row.status !== 'pending')
    return { ...status, active_upload_pending_resource_count: 0, active_upload_total_bytes: status.active_upload_received_bytes }
  }

  it('waits for the computer while every byte is in and items still upload, at 99 %', () => {
    const f = figures(monitorOf(confirming()))
    expect([f.percent, f.speed, f.eta, f.state]).toEqual([99, 'Waiting for computer confirmation', 'Waiting for computer confirmation', 'Waiting for computer confirmation'])
  })

  it('reads 100 % and completed once every item is verified', () => {
    const status = { ...confirming(), active_upload_completed_resource_count: 2, active_upload_uploading_resource_count: 0, active_upload_resource_count: 2 }
    const f = figures(monitorOf(status))
    expect([f.percent, f.state, f.eta]).toEqual([100, 'Current batch completed', 'ETA complete'])
  })

  it('takes the share of finished items when the batch has no byte total', () => {
    const status = { ...recordedStatus('video-verified'), active_upload_total_bytes: 0 }
    expect(monitorOf(status).backupSpaceCurrentUploadPercent(SPACE)).toBe(50)
  })

  it('advises resuming the failed item, with its count', () => {
    const status = recordedStatus('item-failed')
    const monitor = monitorOf(status, { now: secondsAfter(status.active_upload_updated_at, 2) })
    const failedRow = monitor.backupSpaceTransferRows(SPACE).find((row) => row.status === 'failed')
    expect(failedRow).toMatchObject({ filename: 'IMG_0004.HEIC', phase: 'failed', issueDetail: 'Needs retry from iPhone' })
    expect([monitor.backupSpaceRecoveryTitle(SPACE), monitor.backupSpaceRecoveryDetail(SPACE)]).toEqual([
      'Resume failed items from iPhone',
      'The desktop kept the confirmed byte offsets. Open Kestrova on iPhone and tap Resume to retry 1 failed item.',
    ])
  })
})

describe('kinds and type labels', () => {
  it.each([
    [{ filename: 'IMG_0001.HEIC', media_type: 'image/heic' }, 'photo', 'Photo'],
    [{ filename: 'scan.tiff', media_type: 'image/tiff' }, 'other', 'Photo'],
    [{ filename: 'clip.m4v', media_type: 'unknown' }, 'video', 'Video'],
    [{ filename: 'Unknown resource', media_type: 'unknown' }, 'other', 'Backup file'],
  ])('%o is %s, "%s"', (resource, kind, label) => {
    expect([transferKind(resource), transferTypeLabel(resource)]).toEqual([kind, label])
  })
})

describe('network labels', () => {
  const wifi = { connection_type: 'wifi', wifi_band: '5GHz', link_rate_mbps: 866, signal_dbm: -58, expected_throughput_mbps: 866, performance_tier: 'fast' }
  const labels = (diagnostics) => {
    const m = monitorOf(recordedStatus('video-halfway'), { diagnostics })
    return [m.networkBandLabel(), m.networkLinkRateLabel(), m.networkSignalLabel(), m.networkTierLabel()]
  }

  it.each([
    [null, ['Not checked', 'Unknown link rate', 'Run Wi-Fi check', 'Not checked']],
    [wifi, ['5GHz', '866 Mbps', '-58 dBm', 'Fast path']],
    [{ connection_type: 'ethernet', performance_tier: 'excellent' }, ['Ethernet', 'Ethernet', 'Not available', 'Excellent path']],
    [{ connection_type: 'wifi', signal_quality_percent: 71, performance_tier: 'odd' }, ['Wi-Fi band unknown', 'Unknown link rate', '71%', 'Unknown path']],
    [{ connection_type: 'not-wifi', performance_tier: 'unknown' }, ['Not on Wi-Fi', 'Unknown link rate', 'Not available', 'Unknown path']],
  ])('%o', (diagnostics, expected) => {
    expect(labels(diagnostics)).toEqual(expected)
  })

  it('marks exactly one tier class', () => {
    expect(monitorOf(null, { diagnostics: { performance_tier: 'slow' } }).networkTierClass())
      .toEqual({ excellent: false, fast: false, limited: false, slow: true, unknown: false })
    expect(Object.values(monitorOf(null).networkTierClass()).filter(Boolean)).toHaveLength(1)
  })

  it('compares the live speed with the expected throughput', () => {
    const at = (bytesPerSecond, expected) => {
      const status = { ...recordedStatus('video-halfway'), active_upload_bytes_per_second: bytesPerSecond }
      return monitorOf(status, { diagnostics: { ...wifi, expected_throughput_mbps: expected } }).networkMeasuredVsExpectedLabel(SPACE)
    }
    // 20 MiB/s is about 168 Mbit/s, below 0.28 × 866.
    expect(at(20 * 1048576, 866)).toBe('Real speed is far below this link. Check iPhone signal, iCloud original download, mesh hops, or disk writes.')
    expect(at(20 * 1048576, 500)).toBe('Real speed is below the link estimate. Move closer to the router or keep the computer on Ethernet.')
    expect(at(20 * 1048576, 220)).toBe('Real speed matches the current network path.')
    expect(at(20 * 1048576, null)).toBe('Real speed is 20 M/s; use this value to judge the current path.')
    expect(monitorOf(recordedStatus('second-batch-complete'), { diagnostics: wifi }).networkMeasuredVsExpectedLabel(SPACE))
      .toBe('Start a backup to compare real M/s with the Wi-Fi path.')
  })
})
