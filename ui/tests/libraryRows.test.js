import { describe, expect, it } from 'vitest'
import { translateFor } from '../src/i18n/localization.js'
import { buildLibraryRow, displayPath, mediaTone, shortHash, statusClass } from '../src/app/libraryRows.js'
import { freeSpaceFigures } from '../src/app/freeSpaceFigures.js'
import recordedPage from './fixtures/library/resources-page-2.json'
import recordedComputerOnly from './fixtures/library/resources-computer-only.json'

const t = (key, params) => translateFor(key, 'en', params)
const ROOT = '/home/alex/Pictures/Kestrova Family'
const row = (overrides) => buildLibraryRow({ ...recordedPage.resources[0], ...overrides }, { translate: t, language: 'en', spacePath: ROOT, auditedResourceID: '' })

describe('library rows', () => {
  it('place each resource by its stored copy and what the phone reported', () => {
    const stored = { status: 'verified', final_path: `${ROOT}/2024/05/IMG_1.JPG` }
    const cases = [
      [{ ...stored, device_presence: 'present' }, 'Both Sides', 'location-both'],
      [{ ...stored, device_presence: 'removed' }, 'Only on computer · Removed from device', 'location-desktop'],
      [{ ...stored, device_presence: 'unknown' }, 'On computer', 'location-desktop'],
      [{ status: 'uploading', final_path: `${ROOT}/2024/05/IMG_1.JPG`, device_presence: 'present' }, 'On device', 'location-phone'],
      [{ status: 'pending', final_path: null, device_presence: 'present' }, 'Only on device', 'location-phone'],
      [{ status: 'failed', final_path: '  ', device_presence: 'removed' }, 'Removed from device', ''],
      [{ status: 'verified', final_path: null, device_presence: 'unknown' }, 'Unknown', ''],
    ]
    for (const [overrides, label, className] of cases) {
      expect([row(overrides).locationLabel, row(overrides).locationClass], JSON.stringify(overrides)).toEqual([label, className])
    }
    // The receiver's computer-only page: a file imported from the folder and one the phone deleted.
    expect(recordedComputerOnly.resources.map((resource) => [resource.filename, row(resource).locationLabel])).toEqual([
      ['IMG_0415.PNG', 'On computer'], ['IMG_0412.JPG', 'Only on computer · Removed from device'],
    ])
  })

  it('name, date, type and status every row of a recorded page', () => {
    const rows = recordedPage.resources.map((resource) => row(resource))
    expect(rows.map((r) => [r.title, r.typeLabel, r.kind, r.fileFormat, r.statusLabel, r.statusClass])).toEqual([
      ['IMG_0431.MP4', 'Video', 'video', '.MP4', 'Verified', 'status-verified'],
      ['IMG_0420.HEIC', 'Photo', 'photo', '.HEIC', 'Verified', 'status-verified'],
      ['IMG_0412.JPG', 'Photo', 'photo', '.JPG', 'Verified', 'status-verified'],
    ])
    const video = rows[0]
    expect(video.canPreviewVideo).toBe(true)
    expect(video.canPreviewPhoto).toBe(false)
    expect(video.evidence.path).toBe('2024/05/IMG_0431.MP4')
    expect(video.sourceDevice).toBe('Paired iPhone · Identifier stored: phon...a0b3')
    expect(video.capturedLabel).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/)
    expect(video.cardDateLabel).toBe(video.capturedLabel.slice(0, 10))
    expect(row({ filename: 'folder/', captured_at: null, upload_created_at: '', updated_at: 'not a time' })).toMatchObject({
      title: 'Video backup resource Unknown extension', capturedLabel: 'Unknown date', cardDateLabel: 'Unknown date', sortTimestamp: 0,
    })
    expect(row({ status: 'failed', size: 200, received_bytes: 101, error: 'hash mismatch for /home/alex/x.jpg' })).toMatchObject({
      progressLabel: '51%', statusDetail: 'Open evidence or run audit', canPreviewPhoto: false,
      evidence: expect.objectContaining({ error: 'hash mismatch for [local-path]' }),
    })
    expect(row({ status: ' Verifying! ' }).statusClass).toBe('status-verifying')
    expect(row({ status: '  ' }).statusLabel).toBe('Unknown')
  })

  it('tell photos, Live Photos, videos and other files apart', () => {
    const cases = [
      [{ media_type: 'image/heic', resource_type: 'photo', filename: 'a.heic' }, 'photo'],
      [{ media_type: 'image/heic', resource_type: 'live_photo', filename: 'a.HEIC' }, 'live'],
      [{ media_type: '', resource_type: '', filename: 'IMG~LIVE.mov' }, 'live'],
      [{ media_type: 'video/quicktime', resource_type: 'video', filename: 'a.MOV' }, 'video'],
      [{ media_type: '', resource_type: '', filename: 'clip.M4V' }, 'video'],
      [{ media_type: 'application/pdf', resource_type: 'file', filename: 'notes.pdf' }, 'other'],
    ]
    for (const [resource, tone] of cases) expect(mediaTone(resource), resource.filename).toBe(tone)
  })

  it('shorten paths and hashes without naming the user folders', () => {
    expect(displayPath(`${ROOT}/2024/05/IMG_1.JPG`, `${ROOT}/`, t)).toBe('2024/05/IMG_1.JPG')
    expect(displayPath('/media/alex/Old/2023/11/02/IMG_2.JPG', ROOT, t)).toBe('2023/11/02/IMG_2.JPG')
    expect(displayPath('C:\\Backups\\IMG_3.JPG', ROOT, t)).toBe('IMG_3.JPG')
    expect(displayPath('', ROOT, t)).toBe('Not finalized')
    expect([shortHash(''), shortHash('abcdef0123'), shortHash('a'.repeat(60) + 'bcde')]).toEqual(['—', 'abcdef0123', 'aaaa…de'])
    expect(statusClass('Uploading')).toBe('status-uploading')
  })
})

describe('free-space figures', () => {
  const GB = 1e9
  const phone = (capacity, available) => ({ device_info: { storage_capacity_bytes: capacity, storage_available_bytes: available } })
  const summary = (extra) => ({ verified_on_device_bytes: 30 * GB, verified_on_device_resources: 300, total_bytes: 80 * GB, verified_bytes: 60 * GB,
    total_resources: 400, verified_resources: 300, device_presence_counts: { present: 350, removed: 12 }, resource_counts: { pending: 3, uploading: 2, failed: 1 }, ...extra })

  it('follow the release rules', () => {
    const rows = [
      // [status, summary, used, releasable, after, used %, after %, bar values before, after]
      [phone(128 * GB, 28 * GB), summary(), 100 * GB, 30 * GB, 70 * GB, 78, 55, [70 * GB, 30 * GB, 28 * GB], [70 * GB, 58 * GB]],
      // verified-on-phone bytes above the used space are capped at it
      [phone(100 * GB, 90 * GB), summary(), 10 * GB, 10 * GB, 0, 10, 0, [0, 10 * GB, 90 * GB], [0, 100 * GB]],
      // available above capacity counts as the capacity
      [phone(64 * GB, 80 * GB), summary(), 0, 0, 0, 0, 0, [0, 0, 64 * GB], [0, 64 * GB]],
    ]
    for (const [status, libSummary, used, releasable, after, usedPercent, afterPercent, before, afterBars] of rows) {
      const f = freeSpaceFigures({ status, summary: libSummary })
      expect([f.used, f.releasable, f.usedAfter, f.usedPercent, f.usedAfterPercent]).toEqual([used, releasable, after, usedPercent, afterPercent])
      expect(f.bars.before.map((s) => s.value)).toEqual(before)
      expect(f.bars.after.map((s) => s.value)).toEqual(afterBars)
      expect(f.bars.before.reduce((sum, s) => sum + s.percent, 0)).toBeCloseTo(100)
    }
  })

  it('wait for missing figures and fall back to the status and the cleanup events', () => {
    const f = freeSpaceFigures({
      status: { device_info: null, verified_bytes: 5 * GB, resource_count: 40, verified_resource_count: 30, backup_volume_capacity_bytes: 0 },
      summary: null, appVerifiedBytes: 7 * GB, appVerifiedCount: 10, resourceTotal: 25, cleanupEventsLoaded: true, cleanupEventResourceTotal: 9,
    })
    expect(f).toMatchObject({
      capacity: null, available: null, used: null, usedAfter: null, usedPercent: null, bars: null, releasable: 0,
      backupTotal: 7 * GB, verifiedBytes: 7 * GB, resources: 40, verifiedResources: 30, verifiedPercent: 75, computerOnly: 9, volumeCapacity: null,
    })
    expect(freeSpaceFigures({ status: phone(0, 5), summary: summary() })).toMatchObject({ capacity: null, releasable: 30 * GB, computerOnly: 12, phoneOnly: 6, verifiedShare: 75 })
    expect(freeSpaceFigures({ status: {}, summary: null, cleanupEventsLoaded: false }).computerOnly).toBeNull()
  })
})
