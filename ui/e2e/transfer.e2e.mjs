// Browser tests of the progress view, the logs view and the overview, with a fake bridge that
// answers with what a real receiver gave while a stand-in phone uploaded (tests/fixtures/
// receiver-upload, recorded by scripts/record-transfer-fixtures.mjs). The page's clock is fake,
// so ages, the stall rule and the 3 s log poll run to the second.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { EMPTY_LIBRARY, SIZES, openPage, shot, calls, test } from './harness.mjs'

const fixture = (name) => JSON.parse(readFileSync(new URL(`../tests/fixtures/receiver-upload/${name}`, import.meta.url), 'utf8'))
const STATUSES = Object.fromEntries(fixture('statuses.json').map(({ name, status }) => [name, status]))
// The polls of an upload of 42 small photos (scripts/record-small-files-fixture.mjs), as steps
// "small-0" to "small-N" with the moment each answer came back.
const SMALL_POLLS = fixture('small-files.json').polls
const RECORDED_SPACE = STATUSES['receiver-ready']
SMALL_POLLS.forEach((poll, i) => {
  const { id, name, path, receiver_url: receiverURL, receiver_port: port } = RECORDED_SPACE
  STATUSES[`small-${i}`] = { ...poll.statuses[0], id, name, path, receiver_url: receiverURL, receiver_port: port }
})
const LOGS = Object.fromEntries(fixture('recent-logs.json').map(({ name, result }) => [name, result]))
const WIFI = {
  platform: 'linux', connection_type: 'wifi', active_interface: 'wlp2s0', wifi_band: '5GHz', channel_width_mhz: 80, link_rate_mbps: 866,
  signal_dbm: -58, signal_quality_percent: null, expected_throughput_mbps: 350, performance_tier: 'fast', bottleneck_severity: 'low',
  bottleneck: 'Computer Wi-Fi link looks suitable for fast local backup.', checked_at: STATUSES['manifest-accepted'].active_upload_updated_at,
}
const SPACE = STATUSES['receiver-ready']
const DEVICES = JSON.parse(readFileSync(new URL('../tests/fixtures/receiver/devices.json', import.meta.url), 'utf8'))
const at = (time, seconds = 0) => Date.parse(time) + seconds * 1000

// The native side: the status of the current step (window.__kestrova.step, set by the test),
// whose uptime moves on with every poll as a running receiver's does.
const NATIVE = `(() => {
  const statuses = ${JSON.stringify(STATUSES)}
  const logs = ${JSON.stringify(LOGS)}
  const space = { id: ${JSON.stringify(SPACE.id)}, name: ${JSON.stringify(SPACE.name)}, path: ${JSON.stringify(SPACE.path)},
    created_at: '2026-12-01T10:00:00Z', updated_at: '2026-12-01T10:00:00Z' }
  const settings = { backup_root: space.path, backup_root_confirmed: true, backup_spaces: [space], launch_at_login: true,
    launch_at_login_configured: true, start_receiver_on_open: true, keep_receiver_available_from_tray: true, warn_before_sleep_interrupts: true,
    show_platform_permission_hints: true, transfer_parallelism: 6, retry_policy: 'balanced', bandwidth_policy: 'auto', archive_rule: 'yyyy-mm',
    hide_kestrova_metadata: true, diagnostics_retention_days: 1 }
  const state = window.__kestrova = { step: window.__kestrovaFirstStep ?? 'receiver-ready', logs: 'during-stall', uptime: 100, exportAnswer: null, patch: {} }
  return {
    desktop_settings: () => settings,
    save_desktop_settings: ({ settings: next }) => next,
    backup_space_local_statuses: () => [{ ...statuses[state.step], ...state.patch, receiver_uptime_seconds: (state.uptime += 1) }],
    backup_space_recent_logs: () => logs[state.logs],
    export_backup_space_logs: () => state.exportAnswer,
    desktop_environment_check: () => ({ platform: 'linux', desktop_user_label: 'alex (uid 1000)', receiver_reachable: true, sleep_prevention_error: null, checked_at: statuses[state.step].active_upload_updated_at }),
    network_performance_diagnostics: () => (${JSON.stringify(WIFI)}),
    check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: statuses[state.step].receiver_url, port: statuses[state.step].receiver_port }),
    // The space has a paired phone: the window authorizes itself and lists the devices.
    authorize_backup_space_desktop: ({ spaceId }) => ({ receiver_name: 'Kestrova Desktop', desktop_name: 'Kestrova Desktop', backup_space_name: space.name,
      backup_space_id: spaceId, base_url: statuses[state.step].receiver_url, client_device_id: 'desktop-ui', paired_at: '2026-12-01T10:00:00Z' }),
    receiver_devices: () => (${JSON.stringify(DEVICES)}),
    ${EMPTY_LIBRARY}
    window_minimize: () => null, window_toggle_maximize: () => null, window_close: () => null, window_start_dragging: () => null,
  }
})()`

// A page on the recorded space at `step`, its clock standing at `time`. The status poll's
// timer starts with the page, so its ticks fall on the whole seconds the receiver writes.
async function openRecorded(step, time, { size = SIZES.large, language = null } = {}) {
  const setup = [`window.__kestrovaFirstStep = ${JSON.stringify(step)}`]
  if (language) setup.push(`localStorage.setItem('kestrova.languagePreference', ${JSON.stringify(language)})`)
  const opened = await openPage({ bridge: NATIVE, clock: time, size, before: { content: setup.join(';') } })
  await opened.page.clock.runFor(50)
  await opened.page.locator('.backup-space-nav-item.active').waitFor()
  return opened
}

// The step's status as the poll at `time` (a whole second) gives it.
async function goTo(page, step, time) {
  await page.evaluate((name) => { window.__kestrova.step = name }, step)
  const now = await page.evaluate(() => Date.now())
  const target = Math.max(time, now + 1000)
  if (target - 1000 > now) await page.clock.pauseAt(target - 1000)
  await page.clock.runFor(target - (await page.evaluate(() => Date.now())))
}

// Screenshots wait for drawn frames, which a paused clock holds back, and for the style
// transitions, which run on real time.
async function snap(page, name) {
  await page.waitForTimeout(250)
  const taking = shot(page, name)
  await page.clock.runFor(40)
  await taking
}

const text = (page, selector) => page.locator(selector).first().innerText()
const texts = async (locator) => (await locator.allTextContents()).map((value) => value.replace(/\s+/g, ' ').trim())
const factValue = (page, caption) => page.locator('.transfer-fact', { hasText: caption }).locator('dd').innerText()

test('progress view: a recorded upload moves from queued to complete', async () => {
  const start = STATUSES['manifest-accepted'].active_upload_updated_at
  const { page, problems } = await openRecorded('manifest-accepted', at(start, 1))
  await page.locator('.topbar-tab[data-tab-id="progress"]').click()
  await page.locator('.transfer-progress-card').waitFor()
  const steps = [
    ['manifest-accepted', 0, '0', 'Waiting for first chunk from iPhone', 'ETA waiting for speed', 'Waiting for iPhone to send queued items'],
    ['video-halfway', 1, '47', '105 M/s', 'ETA 1s', 'Receiving current batch'],
    ['photo-first-chunk', 1, '89', 'Waiting for next chunk', 'ETA waiting for speed', 'Waiting for next chunk'],
    ['item-failed', 1, '99', 'No live transfer', 'Current batch needs retry', 'Current batch needs retry'],
    ['second-batch-complete', 1, '100', 'No live transfer', 'ETA complete', 'Current batch completed'],
  ]
  for (const [step, seconds, percent, speed, eta, state] of steps) {
    await goTo(page, step, at(STATUSES[step].active_upload_updated_at, seconds))
    assert.equal(await page.getAttribute('.transfer-progress-head', 'aria-valuenow'), percent, step)
    assert.deepEqual([await factValue(page, 'Total speed'), await factValue(page, 'ETA'), await text(page, '.transfer-progress-state')], [speed, eta, state], step)
    if (step === 'video-halfway') {
      assert.equal(await text(page, '.transfer-current-file-name'), 'IMG_0002.MOV')
      assert.match(await text(page, '.transfer-actions-note'), /^Updated \ds ago · Verified library 1\/4 verified$/)
      await snap(page, 'transfer-progress-during')
    }
  }
  await snap(page, 'transfer-progress-complete')
  // The first batch's failed file is still in the space: the advice stays.
  assert.equal(await text(page, '.backup-space-recovery-strip strong'), 'Resume failed items from iPhone')
  assert.deepEqual(problems, [])
  await page.close()
})

test('progress view: an upload of many small files reads as received, its current file as uploading', async () => {
  const moving = SMALL_POLLS.map((poll, i) => ({ ...poll.statuses[0], step: `small-${i}`, at: Date.parse(poll.at) }))
    .filter((s) => s.active_upload_completed_resource_count > 0 && s.active_upload_completed_resource_count < s.active_upload_resource_count)
  const { page, problems } = await openRecorded(moving[0].step, moving[0].at)
  await page.locator('.topbar-tab[data-tab-id="progress"]').click()
  await page.locator('.transfer-progress-card').waitFor()
  const middle = moving[Math.floor(moving.length / 2)]
  for (const status of moving) {
    await goTo(page, status.step, status.at)
    const done = `${status.active_upload_completed_resource_count} / ${status.active_upload_resource_count}`
    assert.deepEqual([await text(page, '.transfer-progress-state'), await factValue(page, 'Completed / total')], ['Receiving current batch', done], status.step)
    assert.equal(await page.locator('.backup-space-recovery-strip').count(), 0, status.step)
    const current = page.locator('.backup-space-transfer-item', { has: page.getByText(status.active_resource_name, { exact: true }) })
    if (await current.count() > 0) assert.notEqual(await current.locator('.transfer-health-chip').innerText(), 'Queued', status.step)
    if (status === middle) {
      await snap(page, 'transfer-progress-small-files')
    }
  }
  assert.deepEqual(problems, [])
  await page.close()
})

test('progress view: a row without new bytes turns stalled at 20 s and shows under Uploading and Failed', async () => {
  const chunkAt = STATUSES['photo-stalled'].active_resources[0].updated_at
  const { page, problems } = await openRecorded('photo-stalled', at(chunkAt, 18))
  await page.locator('.topbar-tab[data-tab-id="progress"]').click()
  await page.locator('.transfer-progress-card').waitFor()
  const row = page.locator('.backup-space-transfer-item[data-resource-id="res-img-0003-jpg"]')
  await page.clock.runFor(1000)
  assert.equal(await row.locator('.transfer-health-chip').innerText(), 'Uploading')
  assert.equal(await row.locator('.transfer-item-detail').innerText(), 'Updated 19s ago')
  assert.equal(await row.locator('.transfer-item-issue').count(), 0)
  await page.clock.runFor(1000)
  assert.equal(await row.locator('.transfer-health-chip').innerText(), 'Retrying')
  assert.equal(await row.locator('.transfer-item-issue').innerText(), 'No new bytes for 20s')
  assert.deepEqual(await texts(page.locator('.transfer-queue-filter')), ['All 4', 'Uploading 1', 'Verifying 0', 'Failed 1', 'Completed 2'])
  await page.locator('.transfer-queue-filter', { hasText: 'Failed' }).click()
  assert.deepEqual(await page.locator('.transfer-item-name').allInnerTexts(), ['IMG_0003.JPG'])
  assert.equal(await text(page, '.backup-space-recovery-strip strong'), 'Continue pending backup from iPhone')
  await snap(page, 'transfer-stalled')
  assert.deepEqual(problems, [])
  await page.close()
})

test('progress view: the retry button picks the failed filter; the filter group moves with the keys', async () => {
  const { page, problems } = await openRecorded('item-failed', at(STATUSES['item-failed'].active_upload_updated_at, 2))
  await page.locator('.topbar-tab[data-tab-id="progress"]').click()
  const retry = page.locator('.transfer-retry-button')
  assert.equal(await retry.innerText(), 'Failed · 1')
  const before = (await calls(page)).length
  await retry.click()
  assert.equal(await page.getAttribute('.transfer-queue-filter:nth-child(4)', 'aria-checked'), 'true')
  assert.deepEqual(await page.locator('.transfer-item-name').allInnerTexts(), ['IMG_0004.HEIC'])
  assert.equal(await text(page, '.transfer-item-issue'), 'Needs retry from iPhone')
  assert.equal((await calls(page)).slice(before).filter((cmd) => cmd !== 'backup_space_local_statuses').length, 0, 'no command')
  assert.equal(await text(page, '.backup-space-recovery-strip strong'), 'Resume failed items from iPhone')
  await snap(page, 'transfer-failed-filter')
  await page.locator('.transfer-queue-filter').first().click()
  await page.keyboard.press('ArrowLeft')
  assert.equal(await page.evaluate(() => document.activeElement.dataset.radioValue), 'completed')
  assert.deepEqual(problems, [])
  await page.close()
})

test('logs view: recorded lines with their levels, the 3 s poll, the export and the disk thresholds', async () => {
  const { page, problems } = await openRecorded('item-failed', at(STATUSES['item-failed'].active_upload_updated_at, 2))
  await page.evaluate(() => { window.__kestrova.logs = 'after-failure' })
  await page.locator('.topbar-tab[data-tab-id="logs"]').click()
  await page.locator('.logs-activity-panel').waitFor()
  await page.clock.runFor(100)
  const polls = async () => (await calls(page)).filter((cmd) => cmd === 'backup_space_recent_logs').length
  assert.equal(await polls(), 1)
  assert.equal(await text(page, '.logs-activity-panel .log-panel-count'), '206 / 206')
  assert.deepEqual(await page.locator('.log-line.level-error .log-line-source').allInnerTexts(), ['finish_resource_failed'])
  await page.clock.runFor(6000)
  assert.equal(await polls(), 3)
  await snap(page, 'logs-view')

  await page.locator('.log-level-option', { hasText: 'Error' }).click()
  await page.locator('.stitch-log-terminal').scrollIntoViewIfNeeded()
  await snap(page, 'logs-view-errors')
  await page.locator('.log-level-option', { hasText: 'All' }).click()

  const exportButton = page.locator('.logs-view-actions button', { hasText: 'Export complete log' })
  await exportButton.click()
  await page.clock.runFor(100)
  assert.equal(await page.locator('.global-notice-line').count(), 0, 'a cancelled export is silent')
  await page.evaluate(() => { window.__kestrova.exportAnswer = { space_id: 'space-family', generated_at: '2026-12-26T21:15:00Z', line_count: 206, source_file_count: 1, path: '/home/alex/Documents/k.txt' } })
  await exportButton.click()
  await page.clock.runFor(100)
  assert.equal(await text(page, '.global-notice-line'), 'Complete log exported: 206 lines.')

  const capacity = STATUSES['item-failed'].backup_volume_capacity_bytes
  for (const [share, badge] of [[0.04, 'Failed'], [0.12, 'Needs attention'], [0.5, 'Normal']]) {
    await page.evaluate(([available]) => { window.__kestrova.patch = { backup_volume_available_bytes: available } }, [Math.round(capacity * share)])
    await page.clock.runFor(1000)
    assert.equal(await page.locator('[data-diagnostic-card="disk"] .diagnostic-card-badge').innerText(), badge, String(share))
    if (share === 0.04) await snap(page, 'logs-view-low-disk')
  }
  assert.deepEqual(problems, [])
  await page.close()
})

test('overview: the live card during the upload, the recorded activity after it', async () => {
  const { page, problems } = await openRecorded('video-halfway', at(STATUSES['video-halfway'].active_upload_updated_at, 1))
  await page.locator('.overview-live-transfer-summary').waitFor()
  assert.equal(await text(page, '.overview-live-transfer-percent'), '47%')
  assert.equal(await text(page, '.overview-live-transfer-line'), '1 / 4 · 105 M/s · ETA 1s')
  await snap(page, 'overview-during-upload')

  // The logs view loads the window the activity is read from.
  await page.locator('.topbar-tab[data-tab-id="logs"]').click()
  await page.clock.runFor(500)
  await goTo(page, 'second-batch-complete', at(STATUSES['second-batch-complete'].active_upload_updated_at, 5))
  await page.locator('.topbar-tab[data-tab-id="overview"]').click()
  await page.locator('.velmora-recent-activity-list').waitFor()
  assert.equal(await page.locator('.overview-live-transfer-summary').count(), 0)
  assert.deepEqual(await page.locator('.velmora-recent-activity-message').allInnerTexts(), [
    "Alice's iPhone connected over local Wi-Fi.",
    'The local receiver is ready for iPhone connections.',
    'One media item was received and verified.',
    '5 items are safely stored in this backup space.',
  ])
  assert.equal(await page.getAttribute('[data-kestrova-overview-stat="verified-bytes"]', 'data-kestrova-value'), String(STATUSES['second-batch-complete'].verified_bytes))
  assert.equal(await text(page, '.topbar-tab.active'), 'Overview')
  await snap(page, 'overview-after-upload')
  assert.deepEqual(problems, [])
  await page.close()
})

test('progress view in Simplified Chinese at the small window size', async () => {
  const { page, problems } = await openRecorded('photo-stalled', at(STATUSES['photo-stalled'].active_resources[0].updated_at, 25), {
    size: SIZES.small, language: 'zh-Hans',
  })
  await page.locator('.topbar-tab[data-tab-id="progress"]').click()
  await page.locator('.transfer-progress-card').waitFor()
  assert.equal(await text(page, '.transfer-health-chip.retrying'), '重试中')
  await snap(page, 'transfer-progress-zh-Hans-small')
  assert.deepEqual(problems, [])
  await page.close()
})
