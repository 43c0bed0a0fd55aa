// Browser tests of the photos and free-space views with a fake native side: a receiver's library
// of 120 resources built from a recorded row, the recorded summary and cleanup events, real JPEG
// thumbnails and a real MP4 for the video player.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { SIZES, NATIVE, openPage, shot, test } from './harness.mjs'
import { buildLibraryResources, fakeLibraryCommands } from '../tests/support/fakeLibrary.js'

const fixture = (name) => JSON.parse(readFileSync(new URL(`../tests/fixtures/library/${name}.json`, import.meta.url)))
const VIDEO = readFileSync(new URL('../tests/fixtures/library/preview-video.mp4', import.meta.url))
const ROOT = '/home/alex/Pictures/Kestrova Family'
const SUMMARY = fixture('summary')
const EVENTS = fixture('cleanup-events')
const DEVICES = fixture('devices')
const { thumbnails: THUMBNAILS, expanded: EXPANDED } = fixture('thumbnails')
const RECORDED_ROW = fixture('resources-page-1').resources[3]
const LIBRARY = buildLibraryResources(RECORDED_ROW, 120, ROOT)
const RECEIVER = 'https://192.168.1.20:8765'
const GB = 1e9

// The native side: the base of the harness with the first space paired and connected, a desktop
// session, and the library. `extra` is source text of an object whose handlers win.
function nativeWith({ deviceInfo = {}, options = {}, extra = '{}' } = {}) {
  const status = {
    id: 's1', path_exists: true, path_is_directory: true, receiver_running: true, receiver_url: RECEIVER, receiver_port: 8765,
    device_count: 1, device_connected: true, device_id: 'phone-9f2c41d7a0b3', device_name: "Alex's iPhone",
    device_info: { model: 'iPhone', model_identifier: 'iPhone16,2', system_name: 'iOS', system_version: '18.1', ...deviceInfo },
    device_model: 'iPhone 15 Pro', resource_count: 120, verified_resource_count: 104, verified_bytes: 180 * GB,
    backup_volume_capacity_bytes: 2000 * GB, backup_volume_available_bytes: 900 * GB, latest_upload_at: SUMMARY.latest_upload_at,
    receiver_log_lines: [], active_resources: [],
  }
  const libraryOptions = { summary: SUMMARY, cleanupEvents: EVENTS, thumbnails: THUMBNAILS, expanded: EXPANDED, thumbnailDelay: 60, ...options }
  return `(() => {
    const base = ${NATIVE}
    const library = (${fakeLibraryCommands})(${JSON.stringify(LIBRARY)}, ${JSON.stringify(libraryOptions)})
    window.__library = library
    const status = ${JSON.stringify(status)}
    return {
      ...base,
      backup_space_local_statuses: () => [status, { ...status, id: 's2', device_count: 0, device_connected: false, receiver_url: 'https://192.168.1.20:8766' }],
      authorize_backup_space_desktop: ({ spaceId }) => ({ base_url: status.receiver_url, backup_space_id: spaceId, client_device_id: 'desktop-ui' }),
      receiver_devices: () => (${JSON.stringify(DEVICES)}),
      receiver_video_preview_source: ({ resourceId }) => 'http://asset.localhost/' + resourceId + '.mp4',
      open_filesystem_file: () => null, open_filesystem_path: () => null,
      receiver_export_diagnostics: () => ({ path: '/home/alex/Pictures/diagnostics/kestrova-diagnostics-1.json', generated_at: '1', resource_count: 25 }),
      ...library.handlers,
      ...${extra},
    }
  })()`
}

// The shell's video server answers byte ranges, which the player needs to seek.
function serveVideo(route) {
  const range = /bytes=(\d+)-(\d*)/.exec(route.request().headers().range ?? '')
  if (!range) return route.fulfill({ status: 200, contentType: 'video/mp4', headers: { 'Accept-Ranges': 'bytes' }, body: VIDEO })
  const start = Number(range[1])
  const end = range[2] ? Math.min(Number(range[2]), VIDEO.length - 1) : VIDEO.length - 1
  return route.fulfill({
    status: 206, contentType: 'video/mp4', body: VIDEO.subarray(start, end + 1),
    headers: { 'Accept-Ranges': 'bytes', 'Content-Range': `bytes ${start}-${end}/${VIDEO.length}` },
  })
}

const argsOf = (page, cmd) => page.evaluate((name) => window.__bridge.calls.filter((call) => call.cmd === name).map((call) => call.args), cmd)

async function openView(tab, { size = SIZES.large, native = nativeWith(), before = null } = {}) {
  const opened = await openPage({ size, bridge: native, before })
  const { page } = opened
  await page.route('http://asset.localhost/**', serveVideo)
  await page.locator(`.topbar-tab[data-tab-id="${tab}"]`).click()
  return opened
}

async function openPhotos(options) {
  const opened = await openView('photos', options)
  await opened.page.locator('.resources-panel [data-resource-id]').first().waitFor()
  return opened
}

const pageLabel = (page) => page.locator('.table-footer > span').innerText()

test('photos: the grid pages forwards and back through the cursors over 120 items, with real thumbnails three at a time', async () => {
  const { page, problems } = await openPhotos()
  assert.equal(await page.locator('.photo-grid-item').count(), 25)
  await page.locator('.photo-grid-thumb img').first().waitFor()
  await page.waitForFunction(() => window.__library.thumbnailQueue.inFlight === 0 && window.__library.thumbnailQueue.requests.length > 0)
  const firstRequests = await page.evaluate(() => window.__library.thumbnailQueue.requests.map((r) => r.id))
  assert.ok(firstRequests.length < 25, 'only the cards on screen ask for thumbnails')
  assert.equal(firstRequests[0], await page.locator('.photo-grid-item.selected, .photo-grid-item').first().getAttribute('data-resource-id'))
  await page.locator('.photo-grid-item').last().scrollIntoViewIfNeeded()
  await page.waitForFunction((count) => window.__library.thumbnailQueue.requests.length > count && window.__library.thumbnailQueue.inFlight === 0, firstRequests.length)
  assert.ok(await page.evaluate(() => window.__library.thumbnailQueue.peak) <= 3, 'never more than three thumbnails in flight')
  assert.match(await page.locator('.photo-grid-thumb img').first().getAttribute('src'), /^data:image\/jpeg;base64,/)
  await page.locator('.workspace-body').evaluate((body) => body.scrollTo(0, 0))
  await shot(page, 'library-grid-large')

  assert.equal(await pageLabel(page), '1-25 of 120')
  const next = page.locator('.table-footer button').nth(1)
  const previous = page.locator('.table-footer button').nth(0)
  for (const label of ['26-50 of 120', '51-75 of 120', '76-100 of 120', '101-120 of 120']) {
    await next.click()
    await page.waitForFunction((text) => document.querySelector('.table-footer > span')?.textContent === text, label)
  }
  assert.ok(await next.isDisabled())
  await previous.click()
  await page.waitForFunction(() => document.querySelector('.table-footer > span')?.textContent === '76-100 of 120')
  const calls = await argsOf(page, 'receiver_library_resources')
  const pages = calls.slice(-6)
  assert.deepEqual(pages.map((c) => c.offset), [0, 25, 50, 75, 100, 75])
  assert.equal(pages[0].cursor, null)
  assert.ok(pages.slice(1).every((c) => typeof c.cursor === 'string' && c.cursor.length > 0))
  assert.equal(pages[5].cursor, pages[3].cursor, 'Previous uses the cursor remembered for its page')
  const expected = [...LIBRARY].sort((a, b) => (b.captured_at < a.captured_at ? -1 : 1)).slice(75, 100).map((r) => r.resource_id)
  const shown = await page.locator('.photo-grid-item').evaluateAll((items) => items.map((item) => item.dataset.resourceId))
  assert.deepEqual([...shown].sort(), [...expected].sort())
  assert.deepEqual(problems, [])
  await page.close()
})

test('photos: status, kind, sort and search filters, and the computer-only chip', async () => {
  const { page, problems } = await openPhotos()
  const last = async () => (await argsOf(page, 'receiver_library_resources')).at(-1)
  const radio = (group, name) => page.locator(`.${group} [role="radio"]`, { hasText: name })
  await radio('resource-status-filter', 'Failed').click()
  await page.waitForFunction(() => document.querySelector('.media-filter-summary')?.textContent === 'Status: Needs attention')
  assert.deepEqual(await last(), { baseUrl: RECEIVER, status: 'failed', devicePresence: null, resourceKind: null, sort: 'date', deviceId: null, query: null, limit: 25, offset: 0, cursor: null })
  assert.ok((await page.locator('.photo-grid-item').count()) > 0)
  assert.equal(await page.locator('.photo-grid-item:not(.status-failed)').count(), 0)

  // Arrow keys move the selection of the group and load at once.
  await radio('resource-status-filter', 'Failed').focus()
  await page.keyboard.press('ArrowRight')
  await page.waitForFunction(() => document.activeElement?.textContent === 'Only on computer')
  await page.waitForFunction(() => document.querySelector('.media-filter-summary')?.textContent === 'Location: Only on computer')
  assert.deepEqual([(await last()).status, (await last()).devicePresence], [null, 'computer_only'])
  assert.equal(await page.locator('.photo-grid-item').count(), await page.locator('.photo-grid-item .status-chip.status-verified').count())

  await radio('resource-kind-filter', 'Videos').click()
  await page.locator('.resource-sort select').selectOption('size')
  await page.locator('.resource-search input').fill('  IMG_10  ')
  await page.locator('.resource-search input').press('Enter')
  await page.waitForFunction(() => document.querySelector('.media-filter-summary')?.textContent.includes('Search: IMG_10'))
  assert.deepEqual(await last(), { baseUrl: RECEIVER, status: null, devicePresence: 'computer_only', resourceKind: 'video', sort: 'size', deviceId: null, query: 'IMG_10', limit: 25, offset: 0, cursor: null })
  assert.equal(await page.locator('.media-filter-summary').innerText(), 'Location: Only on computer · Type: Videos · Search: IMG_10')
  const sizes = await page.locator('.photo-grid-meta').evaluateAll((items) => items.map((item) => item.textContent))
  assert.ok(sizes.length > 0)

  // Typing narrows the page at once; a search that matches nothing shows the empty state.
  await page.locator('.resource-search input').fill('no such file')
  await page.locator('.media-empty-state').waitFor()
  assert.equal(await page.locator('.media-empty-state h3').innerText(), 'No resources match these filters')
  await page.locator('.media-empty-state button', { hasText: 'Clear Filters' }).click()
  await page.waitForFunction(() => document.querySelectorAll('.photo-grid-item').length === 25)
  assert.deepEqual(await last(), { baseUrl: RECEIVER, status: null, devicePresence: null, resourceKind: null, sort: 'size', deviceId: null, query: null, limit: 25, offset: 0, cursor: null })
  assert.equal(await page.locator('.media-filter-summary').count(), 0)
  assert.deepEqual(problems, [])
  await page.close()
})

test('photos: the list is remembered, its menu audits and copies evidence, and the rail shows why a thumbnail is missing', async () => {
  const failing = LIBRARY.filter((r) => r.final_path && /JPG$/.test(r.filename)).slice(0, 2)
  const native = nativeWith({ options: { reasons: {
    [failing[0].resource_id]: 'thumbnail format is not supported by the bundled decoder: unknown format',
    [failing[1].resource_id]: 'resource file is not available on this computer',
  } }, extra: "{ receiver_resource_audit: ({ resourceId }) => ({ resource_id: resourceId, filename: 'IMG.JPG', status: 'verified', cleanup_safe: true, error: null }) }" })
  const { page, problems } = await openPhotos({ native })
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'])
  await page.locator('.resource-view-mode [role="radio"][aria-label="List"]').click()
  await page.locator('.resource-row').first().waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrova.mediaViewMode')), 'list')
  await page.reload()
  await page.locator('.topbar-tab[data-tab-id="photos"]').click()
  await page.locator('.resource-row').first().waitFor()
  assert.equal(await page.locator('.photo-grid').count(), 0, 'the stored mode wins over the grid default')
  assert.equal(await page.locator('.resource-table-head').innerText().then((t) => t.replace(/\s+/g, ' ').trim()), 'FILE TYPE SIZE LOCATION SOURCE DEVICE STATUS ACTION')
  await page.waitForFunction(() => window.__library.thumbnailQueue.inFlight === 0 && document.querySelector('.resource-thumb img'))
  await shot(page, 'library-list-large')

  const row = page.locator(`.resource-row[data-resource-id="${failing[0].resource_id}"]`)
  await row.click()
  await page.locator('.media-preview-unavailable').waitFor()
  assert.match(await page.locator('.media-preview-unavailable').innerText(), /Preview unavailable\s+File format · \.JPG\s+This computer cannot preview this file format\. The original file is safe and can still be opened\./)
  await page.locator(`.resource-row[data-resource-id="${failing[1].resource_id}"]`).click()
  await page.waitForFunction(() => document.querySelector('.media-preview-unavailable')?.textContent.includes('The original file is not available at its recorded backup location.'))

  const menu = row.locator('.more-actions button[aria-haspopup="menu"]')
  await menu.click()
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Audit')
  await page.keyboard.press('Escape')
  assert.equal(await page.locator('.resource-actions-menu').count(), 0)
  await menu.click()
  await page.locator('.resource-actions-menu [role="menuitem"]', { hasText: 'Copy Evidence' }).click()
  await page.waitForFunction(() => document.querySelector('.global-notice-line')?.textContent === 'Backup evidence summary copied.')
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^Evidence summary: Photo backup resource \.JPG; status Safely backed up; size .+; device Paired iPhone · Identifier stored: phon\.\.\.a0b3; Local path available; Hash stored for verification\.$/)
  assert.ok(await menu.evaluate((button) => button === document.activeElement), 'focus returns to the menu button')
  await menu.click()
  await page.locator('.resource-actions-menu [role="menuitem"]', { hasText: 'Audit' }).click()
  await page.waitForFunction(() => document.querySelector('.media-audit-summary')?.textContent === 'Resource audit verified: Backup resource JPG')
  assert.equal((await argsOf(page, 'receiver_resource_audit'))[0].resourceId, failing[0].resource_id)
  await page.locator('.media-detail-actions button', { hasText: 'Copy checksum' }).click()
  await page.waitForFunction(() => document.querySelector('.global-notice-line')?.textContent === 'SHA-256 checksum copied.')
  assert.deepEqual(problems, [])
  await page.close()
})

test('photos: the rail loads and plays a video and seeks; the expanded preview opens and closes with Escape', async () => {
  const { page, problems } = await openPhotos()
  const video = LIBRARY.find((r) => r.final_path && /MP4$/.test(r.filename))
  const card = page.locator(`.photo-grid-item[data-resource-id="${video.resource_id}"]`)
  await card.scrollIntoViewIfNeeded()
  await card.click()
  await page.locator('.media-detail-preview video').waitFor()
  assert.deepEqual((await argsOf(page, 'receiver_video_preview_source')).at(-1), { baseUrl: RECEIVER, resourceId: video.resource_id })
  const player = page.locator('.media-detail-preview video')
  assert.equal(await player.getAttribute('src'), `http://asset.localhost/${video.resource_id}.mp4`)
  await page.locator('.media-play-button').click()
  await page.waitForFunction(() => { const v = document.querySelector('.media-detail-preview video'); return v && !v.paused && v.currentTime > 0 })
  await page.waitForFunction(() => !document.querySelector('.media-play-button'), null, { timeout: 5000 }) // gone while it plays
  await player.evaluate((v) => { v.pause(); v.currentTime = 2.5 })
  await page.waitForFunction(() => { const v = document.querySelector('.media-detail-preview video'); return !v.seeking && Math.abs(v.currentTime - 2.5) < 0.2 })
  await shot(page, 'library-rail-video-large')

  // Expanding a photo from its card: the larger image, Escape closes and focus returns.
  const photo = LIBRARY.find((r) => r.final_path && /JPG$/.test(r.filename))
  const expand = page.locator(`.photo-grid-item[data-resource-id="${photo.resource_id}"] .photo-expand-button`)
  await expand.scrollIntoViewIfNeeded()
  await expand.click()
  await page.locator('.expanded-media-dialog').waitFor()
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close')
  await page.waitForFunction((src) => document.querySelector('.expanded-media-stage img')?.getAttribute('src') === src, EXPANDED)
  assert.equal((await page.evaluate(() => window.__library.thumbnailQueue.requests)).filter((r) => r.expanded).length, 1)
  assert.equal(await page.locator('.expanded-media-dialog h2').innerText(), photo.filename)
  await page.keyboard.press('Tab')
  await page.keyboard.press('Tab')
  assert.ok(await page.evaluate(() => document.querySelector('.expanded-media-dialog').contains(document.activeElement)), 'Tab stays inside')
  await shot(page, 'library-expanded-large')
  await page.keyboard.press('Escape')
  await page.waitForFunction(() => !document.querySelector('.expanded-media-dialog'))
  assert.ok(await expand.evaluate((button) => button === document.activeElement), 'focus returns to the expand button')
  assert.deepEqual(problems, [])
  await page.close()
})

test('photos: a failed video source offers the original file', async () => {
  const native = nativeWith({ extra: "{ receiver_video_preview_source: () => { throw 'video no longer matches the verified backup size' } }" })
  const { page, problems } = await openPhotos({ native })
  const video = LIBRARY.find((r) => r.final_path && /MOV$/.test(r.filename))
  const card = page.locator(`.photo-grid-item[data-resource-id="${video.resource_id}"]`)
  await card.scrollIntoViewIfNeeded()
  await card.click()
  await page.locator('.media-preview-unavailable').waitFor()
  assert.match(await page.locator('.media-preview-unavailable').innerText(), /Preview unavailable\s+File format · \.MOV/)
  await page.locator('.media-preview-unavailable button', { hasText: 'Open original file' }).click()
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.cmd === 'open_filesystem_file'))
  assert.deepEqual((await argsOf(page, 'open_filesystem_file'))[0], { path: video.final_path })
  assert.equal(await page.locator('.kestrova-issue-dialog, .issue-dialog').count(), 0)
  assert.deepEqual(problems, [])
  await page.close()
})

test('photos: the library audit walks its pages and stops from the working line', async () => {
  // Without a summary the photos view shows the summary panel with its tools; audit pages take
  // a moment so that the cancel can reach one in flight.
  const native = nativeWith({ extra: `{
    receiver_library_summary: () => null,
    receiver_library_audit: (args) => new Promise((resolve, reject) => {
      if (args.cancel) { window.__auditCancelled = args.auditId; return resolve({ audit_id: args.auditId, cancelled: true }) }
      const next = args.offset + 25
      setTimeout(() => (window.__auditCancelled ? reject('receiver request failed: 409 library audit was cancelled')
        : resolve({ audit_id: 'audit-e2e', total: 104, checked: 25, passed: 25, failed: 0, failures: [], has_more: next < 104, next_offset: Math.min(next, 104) })), args.offset === 0 ? 50 : 400)
    }),
  }` })
  const { page, problems } = await openView('photos', { native })
  await page.locator('.media-summary-panel').waitFor()
  await shot(page, 'library-summary-panel-large')
  await page.locator('.media-summary-tools button', { hasText: 'Verify entire library' }).click()
  await page.waitForFunction(() => document.querySelector('.media-audit-summary')?.textContent === 'Auditing backup library: 25 of 104 checked.')
  assert.match(await page.locator('.working-line').innerText(), /Auditing backup resources/)
  await page.locator('.working-line-cancel').click()
  await page.waitForFunction(() => document.querySelector('.media-audit-summary')?.textContent === 'Backup library audit canceled after 25 of 104.')
  await page.waitForFunction(() => document.querySelector('.global-notice-line')?.textContent === 'Backup library audit canceled.')
  assert.equal(await page.locator('.working-line').count(), 0)
  const audits = await argsOf(page, 'receiver_library_audit')
  assert.deepEqual(audits.map((a) => [a.offset, a.auditId, a.cancel]), [[0, null, false], [25, 'audit-e2e', false], [0, 'audit-e2e', true]])
  assert.deepEqual(problems, [])
  await page.close()
})

// Free space: the figures' rules, rendered.
const FREE_SPACE_CASES = [
  {
    name: 'phone of 128 GB with 28 GB free and 30 GB verified on it',
    deviceInfo: { storage_capacity_bytes: 128 * GB, storage_available_bytes: 28 * GB },
    summary: { verified_on_device_bytes: 30 * GB, verified_on_device_resources: 300 },
    rings: [['100 GB', '/ 128 GB', 'Remaining 28 GB', 'Used 78%'], ['Up to 30 GB is reviewable', 'Used 55%']],
    bars: ['Other and retained · 70 GB', 'Releasable on both sides · 30 GB', 'Remaining · 28 GB', 'Retained · 70 GB', 'Estimated free after release · 58 GB'],
    releasable: '30 GB',
  },
  {
    name: 'verified bytes above the used space are capped at it',
    deviceInfo: { storage_capacity_bytes: 64 * GB, storage_available_bytes: 54 * GB },
    summary: { verified_on_device_bytes: 30 * GB, verified_on_device_resources: 300 },
    rings: [['10 GB', '/ 64 GB', 'Remaining 54 GB', 'Used 16%'], ['Up to 10 GB is reviewable', 'Used 0%']],
    bars: ['Other and retained · 0 GB', 'Releasable on both sides · 10 GB', 'Remaining · 54 GB', 'Retained · 0 GB', 'Estimated free after release · 64 GB'],
    releasable: '10 GB',
  },
  {
    name: 'no phone storage figures',
    deviceInfo: {},
    summary: { verified_on_device_bytes: 2.4 * GB, verified_on_device_resources: 40 },
    rings: [['—', 'Waiting for device sync', 'Storage capacity has not synced yet', 'Waiting for sync'], ['Up to 2.4 GB is reviewable', 'Waiting for sync']],
    bars: null,
    releasable: '2.4 GB',
  },
]

test('free space: the rings, bars and proof metrics follow the release rules', async () => {
  for (const entry of FREE_SPACE_CASES) {
    const summary = { ...SUMMARY, ...entry.summary, total_bytes: 90 * GB, verified_bytes: 72 * GB, total_resources: 400, verified_resources: 300 }
    const native = nativeWith({ deviceInfo: entry.deviceInfo, options: { summary } })
    const { page, problems } = await openView('freeSpace', { native })
    await page.waitForFunction(() => document.querySelector('[data-metric="both"] strong')?.textContent !== '0')
    const ring = (id) => page.locator(`[data-ring="${id}"]`)
    const texts = async (id) => [
      await ring(id).locator('.velmora-release-ring-value').innerText(), await ring(id).locator('.velmora-release-ring-denominator').innerText(),
      await ring(id).locator('.velmora-release-ring-detail').innerText(), await ring(id).locator('.velmora-release-ring-badge').innerText(),
    ]
    assert.deepEqual(await texts('before'), entry.rings[0], entry.name)
    const after = await texts('after')
    assert.deepEqual(after.slice(2), entry.rings[1], entry.name)
    assert.deepEqual(await texts('verified'), ['72 GB', '/ 90 GB', '400 items · 75% verified', 'Verified 75%'], entry.name)
    assert.equal(await ring('verified').locator('.velmora-release-ring').evaluate((el) => el.style.getPropertyValue('--release-ring-angle')), '288deg')
    if (entry.bars) {
      assert.deepEqual(await page.locator('.storage-legend li').allInnerTexts(), entry.bars, entry.name)
    } else {
      assert.equal(await page.locator('.storage-comparison-waiting strong').innerText(), 'Waiting for iPhone storage data')
    }
    assert.deepEqual(await page.locator('.velmora-release-metric strong').allInnerTexts(), [String(entry.summary.verified_on_device_resources), entry.releasable, '90 GB', '1'], entry.name)
    assert.equal(await page.locator('.velmora-release-badge').innerText(), 'Verification complete 75%')
    if (entry === FREE_SPACE_CASES[0]) {
      await shot(page, 'free-space-large')
      await page.locator('.free-space-footnote').scrollIntoViewIfNeeded()
      await shot(page, 'free-space-lower-large')
    }
    if (entry === FREE_SPACE_CASES[2]) await shot(page, 'free-space-waiting-large')
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('free space: evidence export and the computer-only review, and nothing deleted', async () => {
  const { page, problems } = await openView('freeSpace', { native: nativeWith({ deviceInfo: { storage_capacity_bytes: 128 * GB, storage_available_bytes: 28 * GB } }) })
  await page.waitForFunction(() => document.querySelector('[data-metric="restore"] strong')?.textContent === '1')
  assert.equal(await page.locator('.velmora-cleanup-count').first().innerText(), '1 item')
  assert.equal(await page.locator('.velmora-cleanup-footer span').innerText(), '2 iPhone-only items will be backed up on the next connection.')
  assert.deepEqual(await page.locator('.free-space-evidence-row .free-space-evidence-value').allInnerTexts(), ['7 items', '5 / 7', '5 items', await page.locator('[data-evidence="audit"] .free-space-evidence-value').innerText()])
  await page.locator('.velmora-release-evidence button', { hasText: 'Export evidence' }).click()
  await page.waitForFunction(() => document.querySelector('.global-notice-line')?.textContent.startsWith('Diagnostics exported: 25 resources.'))
  await page.locator('.velmora-cleanup-review').click()
  await page.locator('main.view-photos').waitFor()
  await page.waitForFunction(() => document.querySelector('.global-notice-line')?.textContent === 'Showing media reported as removed from iPhone and retained on this computer.')
  assert.equal((await argsOf(page, 'receiver_library_resources')).at(-1).devicePresence, 'removed')
  assert.equal(await page.locator('.resource-status-filter [aria-checked="true"]').innerText(), 'Only on computer')
  const names = await page.evaluate(() => window.__bridge.calls.map((call) => call.cmd))
  assert.deepEqual(names.filter((name) => /delete|remove|revoke|clear/.test(name)), [])
  assert.deepEqual(problems, [])
  await page.close()
})

test('photos: another space drops the library and its session, and the first comes back authorized', async () => {
  const { page, problems } = await openPhotos()
  await page.locator('.backup-space-nav-item').nth(1).click()
  await page.locator('main.view-overview').waitFor()
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.cmd === 'authorize_backup_space_desktop' && call.args.spaceId === 's2'))
  await page.locator('.backup-space-nav-item').nth(0).click()
  await page.locator('.topbar-tab[data-tab-id="photos"]').click()
  await page.locator('.photo-grid-item').first().waitFor()
  const names = await page.evaluate(() => window.__bridge.calls.map((call) => `${call.cmd}:${call.args.spaceId ?? ''}`))
  assert.deepEqual(names.filter((name) => name.startsWith('authorize_backup_space_desktop')), [
    'authorize_backup_space_desktop:s1', 'authorize_backup_space_desktop:s2', 'authorize_backup_space_desktop:s1'])
  assert.equal(await pageLabel(page), '1-25 of 120')
  assert.deepEqual(problems, [])
  await page.close()
})

test('library views at the small window size, and the browser preview', async () => {
  for (const tab of ['photos', 'freeSpace']) {
    const { page, problems } = await openView(tab, { size: SIZES.small, native: nativeWith({ deviceInfo: { storage_capacity_bytes: 128 * GB, storage_available_bytes: 28 * GB } }) })
    await page.waitForTimeout(400)
    await shot(page, `library-${tab}-small`)
    assert.deepEqual(problems, [])
    await page.close()
  }
  const { page, problems } = await openPage({ query: '?previewState=paired&previewScreen=08' })
  await page.locator('.photo-grid-item').first().waitFor()
  assert.equal(await page.locator('.photo-grid-item').count(), 10)
  assert.match(await page.locator('.media-preview-unavailable').innerText(), /This computer cannot preview this file format/)
  assert.deepEqual(await page.evaluate(() => window.__invokes), [])
  assert.deepEqual(problems, [])
  await page.close()
})
