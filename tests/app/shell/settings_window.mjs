// The settings view in the real window against a running receiver: the archive rule chosen with
// its buttons is saved to the settings file and reaches the receiver, which files the next
// upload by it; Clean Now empties the log folders.
//
//     tests/app/shell/with_display.sh node tests/app/shell/settings_window.mjs build/bin/kestrova-desktop
import assert from 'node:assert/strict'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { until, clickUntil, notBlank, test, state, runTests } from './webdriver_harness.mjs'
import {
  spaceFolder, settingsFile, receiverLog, startPairedSpace, jpeg, TWO_PHOTOS,
} from './paired_space.mjs'

const storedRule = () => JSON.parse(readFileSync(settingsFile, 'utf8')).archive_rule
const logText = () => (existsSync(receiverLog) ? readFileSync(receiverLog, 'utf8') : '')
const text = (s, css) => s.run(`return document.querySelector(${JSON.stringify(css)})?.innerText ?? null`)

// Clicks `css` until `took` holds: a control that is still being laid out (a loaded machine)
// answers "element not interactable" at first.
async function openSettings(s) {
  await clickUntil(s, '.sidebar-primary-navigation [data-view-id="settings"]', 'the settings view',
    () => s.run('return !!document.querySelector(".velmora-settings-page .velmora-archive-segmented")'))
}

test('the archive rule chosen in the settings view is saved and files the next upload', async () => {
  const { s, phone } = await startPairedSpace()
  // Under the first rule the photos land in year and month folders.
  await phone.upload(TWO_PHOTOS())
  assert.ok(existsSync(join(spaceFolder, '2024/05/IMG_0101.JPG')), 'filed by year and month')

  await openSettings(s)
  const checked = () => s.run('return document.querySelector(".velmora-archive-segmented [aria-checked=\\"true\\"]")?.dataset.value')
  assert.equal(await checked(), 'yyyy-mm')
  await clickUntil(s, '.velmora-archive-segmented [data-value="flat"]', 'the flat rule to be checked', async () => (await checked()) === 'flat')
  await until('the settings file to hold the flat rule', () => storedRule() === 'flat')
  await until('the save bar to report the save', async () => /saved/i.test(await text(s, '.velmora-settings-savebar-text')))
  // The running receiver took the rule over without a restart, and files by it.
  await until('the receiver to log the new rule', () => logText().includes('archive_rule_updated archive_rule=flat'))
  const upload = await phone.upload([jpeg('IMG_0103.JPG', 320, 240, 'plum-ivory')])
  assert.equal(upload.finished.length, 1)
  assert.ok(existsSync(join(spaceFolder, 'IMG_0103.JPG')), 'the new photo lies flat in the space folder')
  assert.ok(!existsSync(join(spaceFolder, '2024/05/IMG_0103.JPG')))
  notBlank(await s.screenshot('settings-archive-flat'))

  // Back to "YYYY": the file follows again.
  await clickUntil(s, '.velmora-archive-segmented [data-value="yyyy"]', 'the year rule to be checked', async () => (await checked()) === 'yyyy')
  await until('the settings file to hold the year rule', () => storedRule() === 'yyyy')
  await until('the receiver to log the year rule', () => logText().includes('archive_rule_updated archive_rule=yyyy'))
  await phone.upload([jpeg('IMG_0104.JPG', 320, 240)])
  assert.ok(existsSync(join(spaceFolder, '2024/IMG_0104.JPG')), 'filed by year only')
  state.phone = phone
})

test('Clean Now empties the log folders and the summary shows nothing left', async () => {
  const s = state.s
  const sizeLabel = () => text(s, '.velmora-log-storage-row .velmora-setting-copy, .velmora-log-storage-row')
  // The uploads above logged their requests.
  assert.ok(statSync(receiverLog).size > 0)
  const logFiles = ['receiver.log', 'network-performance.log'].map((name) => join(spaceFolder, '.kestrova/logs', name))
  const linesOf = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((line) => line !== '') : [])
  const earlier = new Set(logFiles.flatMap(linesOf))
  const before = await until('the log summary', async () => {
    const label = await sizeLabel()
    return /currently using (?!0 B)\d/.test(label ?? '') ? label : null
  })
  await clickUntil(s, '.settings-clear-logs-button', 'the confirmation', () => s.run('return !!document.querySelector(".confirm-dialog")'))
  notBlank(await s.screenshot('settings-clean-now-confirm'))
  await clickUntil(s, '.confirm-dialog .dialog-actions button.danger', 'the dialog to close', () => s.run('return !document.querySelector(".confirm-dialog")'))
  const after = await until('the summary to drop to zero', async () => {
    const label = await sizeLabel()
    return /currently using 0 B/.test(label ?? '') ? label : null
  })
  assert.notEqual(before, after)
  // Every log file of the space is emptied and kept, so the running receiver goes on writing: the
  // window's own library refreshes may have logged their requests since, but no line from before
  // the clean is left.
  for (const file of logFiles) {
    const left = linesOf(file).filter((line) => earlier.has(line))
    assert.deepEqual(left, [], `${file} emptied`)
  }
  assert.ok(!logText().includes('archive_rule_updated'), 'the rule changes logged before the clean are gone')
  notBlank(await s.screenshot('settings-clean-now-done'))
})

await runTests('settings window')
