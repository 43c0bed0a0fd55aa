// The logs view's six check cards on a recorded status: their tones at the thresholds, the
// Linux names of folders and volumes, and what each fact reads before and after the checks.
import { describe, expect, it } from 'vitest'
import { diagnosticCards, diagnosticToneCounts, shortPath, volumeLabel } from '../src/app/diagnosticCards.js'
import { formatDecimalSize, formatDuration, formatSpeed } from '../src/i18n/formatters.js'
import { recordedSpace, recordedStatus } from './fixtures/receiverUpload.js'
import { environmentCheck, wifiCheck } from './fixtures/diagnostics.js'
import { strictTranslate } from './support/strictTranslate.js'

const t = strictTranslate()
const SETTINGS = { keep_receiver_available_from_tray: true, warn_before_sleep_interrupts: true }

function cards(overrides = {}) {
  return diagnosticCards({
    space: recordedSpace, status: recordedStatus('video-halfway'), environmentCheck: null, networkDiagnostics: null,
    roundTripMs: null, settings: SETTINGS, isPreview: false, translate: t, formatDuration, formatDecimalSize, formatSpeed, ...overrides,
  })
}
const card = (id, overrides) => cards(overrides).find((entry) => entry.id === id)
const facts = (entry) => Object.fromEntries(entry.facts.map((fact) => [fact.label, fact.value]))

describe('the disk card', () => {
  const disk = (available, capacity = 1e12) => {
    const status = { ...recordedStatus('video-halfway'), backup_volume_available_bytes: available, backup_volume_capacity_bytes: capacity }
    return card('disk', { status })
  }

  it.each([
    [49e9, 'failure', 'Failed'], [50e9, 'warning', 'Needs attention'], [149e9, 'warning', 'Needs attention'], [150e9, 'ok', 'Normal'],
  ])('with %d of 1 TB free is %s', (available, tone, badge) => {
    expect([disk(available).tone, disk(available).toneLabel]).toEqual([tone, badge])
  })

  it('reads the recorded volume, the write speed of the upload and the used share', () => {
    const entry = card('disk')
    const status = recordedStatus('video-halfway')
    expect(facts(entry)).toEqual({
      Volume: 'System disk',
      'Available / total': `${formatDecimalSize(status.backup_volume_available_bytes)} / ${formatDecimalSize(status.backup_volume_capacity_bytes)}`,
      'Write speed': formatSpeed(status.active_upload_bytes_per_second),
    })
    expect(entry.bar).toBe(Math.round(100 - (status.backup_volume_available_bytes / status.backup_volume_capacity_bytes) * 100))
  })

  it('needs attention without a capacity', () => {
    expect([disk(0, null).tone, facts(disk(0, null))['Available / total']]).toEqual(['warning', 'Not loaded'])
  })
})

describe('Linux folder and volume names', () => {
  it.each([
    ['/home/alex/Pictures/Kestrova Family', '~/Pictures/Kestrova Family'],
    ['/root/Backups', '~/Backups'],
    ['/media/alex/Backup/Kestrova/Family', '.../Kestrova/Family'],
    ['/srv/kestrova', '/srv/kestrova'],
    ['  ', 'No folder selected'],
  ])('%s is shown as %s', (path, shown) => {
    expect(shortPath(path, t)).toBe(shown)
  })

  it.each([
    ['/media/alex/Backup Drive/Kestrova', 'linux', 'Backup Drive'],
    ['/run/media/alex/USB-1/photos', 'linux', 'USB-1'],
    ['/mnt/archive/photos', 'linux', 'archive'],
    ['/media/alex', 'linux', 'Backup volume'],
    ['/home/alex/Pictures', 'linux', 'System disk'],
    ['/home/alex/Pictures', 'windows', 'Backup drive'],
  ])('%s lies on %s', (path, platform, label) => {
    expect(volumeLabel(path, platform, t)).toBe(label)
  })
})

describe('before and after the checks', () => {
  it('shows what is still to run before any check', () => {
    const before = cards()
    expect(before.map((entry) => [entry.id, entry.tone])).toEqual([
      ['receiver', 'ok'], ['folder', 'ok'], ['listener', 'warning'], ['network', 'warning'], ['disk', 'ok'], ['background', 'ok'],
    ])
    expect(facts(card('listener'))).toEqual({ 'System guidance': 'Run system check', 'Receiver probe': 'Run system check', [`Inbound port ${recordedStatus('video-halfway').receiver_port}`]: 'Listening' })
    expect(facts(card('network'))).toEqual({ 'Network interface': 'Run connection test', 'Signal / bandwidth': 'Not checked', 'Receiver RTT': 'Run connection test' })
    expect(facts(card('folder'))).toMatchObject({ Path: '~/Pictures/Kestrova Family', Owner: 'Current desktop user' })
    expect(diagnosticToneCounts(before)).toEqual({ ok: 4, warning: 2, failure: 0 })
  })

  it('reads the environment check, the Wi-Fi check and the round trip', () => {
    const after = cards({ environmentCheck, networkDiagnostics: wifiCheck, roundTripMs: 7 })
    expect(after.find((entry) => entry.id === 'listener').tone).toBe('ok')
    expect(facts(after.find((entry) => entry.id === 'listener'))).toMatchObject({ 'System guidance': 'Guidance available', 'Receiver probe': 'Responded locally' })
    expect(facts(after.find((entry) => entry.id === 'network'))).toEqual({
      'Network interface': 'wlp2s0 · 5GHz', 'Signal / bandwidth': '-58 dBm · 80 MHz', 'Receiver RTT': '7 ms · receiver responded',
    })
    expect(facts(after.find((entry) => entry.id === 'folder')).Owner).toBe('alex (uid 1000)')
    // In the browser preview the sample check does not count.
    expect(cards({ environmentCheck, isPreview: true }).find((entry) => entry.id === 'listener').tone).toBe('warning')
  })

  it.each([
    [{ bottleneck_severity: 'high' }, 'failure'], [{ bottleneck_severity: 'medium' }, 'warning'], [{ bottleneck_severity: 'low' }, 'ok'],
  ])('a Wi-Fi check with %o is %s', (diagnostics, tone) => {
    expect(card('network', { networkDiagnostics: { ...wifiCheck, ...diagnostics } }).tone).toBe(tone)
  })

  it('fails the receiver card while the receiver is down and warns about sleep settings or errors', () => {
    const stopped = { ...recordedStatus('video-halfway'), receiver_running: false, receiver_uptime_seconds: 0, path_exists: false }
    expect([card('receiver', { status: stopped }).tone, facts(card('receiver', { status: stopped }))['Listen address'], card('folder', { status: stopped }).tone])
      .toEqual(['failure', 'Not listening', 'warning'])
    expect(card('background', { settings: { ...SETTINGS, warn_before_sleep_interrupts: false } })).toMatchObject({ tone: 'warning' })
    expect(facts(card('background', { settings: { ...SETTINGS, warn_before_sleep_interrupts: false } }))['During backup']).toBe('System sleep allowed')
    expect(card('background', { environmentCheck: { ...environmentCheck, sleep_prevention_error: 'no inhibitor' } }).tone).toBe('warning')
  })
})
