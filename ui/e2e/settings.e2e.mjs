// Browser tests of the issue dialog, the settings view and the update status: every issue kind of
// the browser preview, the dialog's actions against a fake native side, the settings page at both
// sizes, autosave with one save in flight, reload's confirmation and clearing the logs.
import assert from 'node:assert/strict'
import { SIZES, NATIVE, openPage, shot, calls, test } from './harness.mjs'

// kind → blocking, title
const PREVIEW_ISSUES = {
  'wifi-unreachable': [false, 'Cannot reach the iPhone on the local network'],
  'receiver-port': [true, 'The local receiver could not start'],
  firewall: [false, 'Local incoming connection was blocked'],
  'pairing-expired': [false, 'This pairing code has expired'],
  'duplicate-folder': [false, 'This folder is already a backup space'],
  'missing-folder': [true, 'The backup folder is missing or was renamed'],
  'missing-resource': [true, 'This backup file is missing'],
  'low-disk': [true, 'The backup disk may run out of space'],
  'transfer-stalled': [false, 'The transfer stopped receiving new data'],
  'verification-failed': [true, 'A file failed integrity verification'],
  'device-disconnected': [false, 'The iOS device disconnected'],
  generic: [false, 'Kestrova could not complete that action.'],
}

const dialogFacts = (page) => page.evaluate(() => {
  const panel = document.querySelector('.kestrova-issue-dialog')
  const rect = panel.getBoundingClientRect()
  return {
    kind: panel.dataset.issueKind, role: panel.getAttribute('role'), title: panel.querySelector('h2').textContent.trim(),
    focusInside: panel.contains(document.activeElement), right: window.innerWidth - rect.right, bottom: window.innerHeight - rect.bottom,
    centred: Math.abs(rect.left + rect.width / 2 - window.innerWidth / 2) < 2,
  }
})

test('issues: every kind of the preview shows its dialog, modal only when blocking', async () => {
  for (const [kind, [blocking, title]] of Object.entries(PREVIEW_ISSUES)) {
    const { page, problems } = await openPage({ query: `?previewState=connected&previewIssue=${kind}` })
    await page.locator('.kestrova-issue-dialog').waitFor()
    const facts = await dialogFacts(page)
    assert.equal(facts.kind, kind)
    assert.equal(facts.title, title, kind)
    assert.equal(facts.role, blocking ? 'alertdialog' : 'region', kind)
    assert.equal(facts.focusInside, blocking, `${kind}: focus moves in only for a blocking issue`)
    if (blocking) assert.ok(facts.centred, `${kind} is centred`)
    else assert.ok(facts.right > 10 && facts.right < 30 && facts.bottom > 10 && facts.bottom < 30, `${kind} docks at the bottom right`)
    await shot(page, `issue-${kind}-large`)
    // A dialog that waits for the user: the periodic evaluation stays off while a sample issue shows.
    await page.waitForTimeout(100)
    assert.equal(await page.locator('.kestrova-issue-dialog').count(), 1)
    assert.deepEqual(await page.evaluate(() => window.__invokes), [])
    assert.deepEqual(problems, [], kind)
    await page.close()
  }
})

test('issues: the dialog at the small size, keyboard and the technical detail', async () => {
  const { page, problems } = await openPage({ size: SIZES.small, query: '?previewState=transferring&previewIssue=low-disk' })
  await page.locator('.kestrova-issue-dialog').waitFor()
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('issue-dialog-close')), true)
  assert.match(await page.locator('.kestrova-issue-dialog dl').innerText(), /Available\s+2\.0 GB \/ 926 GB\s+Transfer remaining\s+15 GB\s+Safety reserve\s+2\.0 GB/)
  await page.locator('.kestrova-issue-dialog details summary').click()
  assert.equal(await page.locator('.kestrova-issue-dialog details code').innerText(), 'Preview diagnostic detail')
  await shot(page, 'issue-low-disk-small')
  for (let i = 0; i < 5; i += 1) await page.keyboard.press('Tab')
  assert.equal(await page.evaluate(() => document.querySelector('.kestrova-issue-dialog').contains(document.activeElement)), true)
  await page.keyboard.press('Escape')
  await page.locator('.kestrova-issue-dialog').waitFor({ state: 'detached' })
  assert.deepEqual(problems, [])
  await page.close()

  const second = await openPage({ size: SIZES.small, query: '?previewState=recovery&previewIssue=transfer-stalled' })
  await second.page.locator('.kestrova-issue-dialog').waitFor()
  await shot(second.page, 'issue-transfer-stalled-small')
  // A docked issue leaves the page usable: the sidebar still takes clicks.
  await second.page.locator('.backup-space-nav-item').nth(2).click()
  assert.equal(await second.page.locator('.backup-space-nav-item.active').innerText().then((text) => text.includes('Studio iPad')), true)
  assert.deepEqual(second.problems, [])
  await second.page.close()
})

// The base native side with a full disk for the first space and the commands its actions use.
const FULL_DISK = `(() => {
  const base = ${NATIVE}
  const status = (id) => ({ id, path_exists: true, path_is_directory: true, receiver_running: true, receiver_url: 'https://192.168.1.20:8765',
    receiver_port: 8765, device_count: 0, device_connected: false, receiver_log_lines: [], active_resources: [],
    backup_volume_available_bytes: id === 's1' ? 3 * 1024 ** 3 : 4e11, backup_volume_capacity_bytes: id === 's1' ? 500 * 1024 ** 3 : 1e12 })
  return { ...base, backup_space_local_statuses: () => ['s1', 's2'].map(status), open_filesystem_path: () => null, open_platform_settings: () => null }
})()`

test('fake bridge: the evaluation raises low disk, its buttons open the folder and the disk utility', async () => {
  const { page, problems } = await openPage({ bridge: FULL_DISK })
  await page.locator('.kestrova-issue-dialog[data-issue-kind="low-disk"]').waitFor()
  assert.match(await page.locator('.kestrova-issue-dialog dl').innerText(), /Backup space\s+Family iPhone[\s\S]*3\.0 GB \/ 500 GB/)
  await shot(page, 'bridge-issue-low-disk-large')
  const dialog = page.locator('.kestrova-issue-dialog')
  await dialog.getByRole('button', { name: 'Open backup folder' }).click()
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.cmd === 'open_filesystem_path'))
  assert.deepEqual(await page.evaluate(() => window.__bridge.calls.find((call) => call.cmd === 'open_filesystem_path').args), { path: '/home/alex/Pictures/Kestrova Family' })
  // Completed, not dismissed: the next evaluation (10 s) shows it again while the disk stays full.
  await page.locator('.kestrova-issue-dialog').waitFor({ state: 'detached' })
  await page.locator('.kestrova-issue-dialog[data-issue-kind="low-disk"]').waitFor({ timeout: 12000 })
  await dialog.getByRole('button', { name: 'Open disk utility' }).click()
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.cmd === 'open_platform_settings'))
  assert.deepEqual(await page.evaluate(() => window.__bridge.calls.find((call) => call.cmd === 'open_platform_settings').args), { panel: 'disk' })
  assert.deepEqual(problems, [])
  await page.close()
})

// The first space's drive is unplugged: its folder is gone and its receiver stopped.
const UNPLUGGED = `(() => {
  const base = ${NATIVE}
  const status = (id) => ({ id, path_exists: id !== 's1', path_is_directory: id !== 's1', backup_volume_unmounted: id === 's1', receiver_running: id !== 's1',
    receiver_url: null, receiver_port: null, device_count: 0, device_connected: false, receiver_log_lines: [], active_resources: [] })
  return { ...base, backup_space_local_statuses: () => ['s1', 's2'].map(status) }
})()`

test('fake bridge: an unplugged drive shows its blocking issue; once closed it stays quiet', async () => {
  const { page, problems } = await openPage({ bridge: UNPLUGGED })
  await page.locator('.kestrova-issue-dialog[data-issue-kind="backup-volume-unmounted"]').waitFor()
  assert.equal(await page.locator('.kestrova-issue-dialog').getAttribute('role'), 'alertdialog')
  assert.match(await page.locator('.kestrova-issue-dialog dl').innerText(), /Saved location\s+Pictures\/Kestrova Family/)
  assert.equal(await page.locator('.kestrova-issue-dialog footer button').count(), 1)
  await shot(page, 'bridge-issue-drive-unplugged-large')
  await page.keyboard.press('Escape')
  await page.locator('.kestrova-issue-dialog').waitFor({ state: 'detached' })
  // Away to the healthy space and back: the evaluation finds the drive still gone, but the closed
  // issue keeps quiet for five minutes.
  await page.locator('.backup-space-nav-item').nth(1).click()
  await page.locator('.topbar-space-name', { hasText: 'Travel' }).waitFor()
  await page.locator('.backup-space-nav-item').nth(0).click()
  await page.locator('.topbar-space-name', { hasText: 'Family iPhone' }).waitFor()
  await page.waitForTimeout(1500)
  assert.equal(await page.locator('.kestrova-issue-dialog').count(), 0)
  assert.deepEqual(problems, [])
  await page.close()
})

test('settings preview: the page at both sizes, its navigation, updates and clearing the sample logs', async () => {
  for (const [label, size] of Object.entries(SIZES)) {
    const { page, problems } = await openPage({ size, query: '?previewState=paired&previewScreen=06' })
    await page.locator('#settings-page-title').waitFor()
    assert.equal(await page.locator('.velmora-settings-nav-item[aria-current="location"]').innerText(), 'Language')
    assert.match(await page.locator('.velmora-log-storage-row').innerText(), /~\/Pictures\/Kestrova Library\/\.kestrova\/logs · currently using 41 MB/)
    await shot(page, `settings-preview-${label}`)

    await page.locator('[data-settings-section-target="updates"]').click()
    await page.waitForFunction(() => document.querySelector('[data-settings-section-target="updates"]').getAttribute('aria-current') === 'location')
    await page.getByRole('button', { name: 'Check for Updates' }).click()
    await page.locator('.velmora-update-status', { hasText: 'Development build' }).waitFor()
    assert.match(await page.locator('.velmora-update-row').innerText(), /Kestrova Desktop 1\.0\.0[\s\S]*Release channel: Development[\s\S]*Signed updates are enabled only in official signed release builds\./)
    await shot(page, `settings-updates-${label}`)

    await page.locator('[data-settings-section-target="diagnostics"]').click()
    await page.getByRole('button', { name: 'Clean Now' }).click()
    await page.locator('.confirm-dialog').waitFor()
    assert.match(await page.locator('.confirm-dialog .dialog-detail').innerText(), /Location\s+~\/Pictures\/Kestrova Library\/\.kestrova\/logs\s+Current usage\s+41 MB/)
    await shot(page, `settings-clear-logs-confirm-${label}`)
    await page.locator('.confirm-dialog button.danger').click()
    await page.locator('.confirm-dialog').waitFor({ state: 'detached' })
    assert.match(await page.locator('.velmora-log-storage-row').innerText(), /currently using 0 B/)
    assert.equal(await page.locator('.velmora-settings-savebar').innerText(), 'Logs and diagnostic snapshots cleared.')
    await page.getByRole('button', { name: 'Clean Now' }).click()
    assert.equal(await page.locator('.confirm-dialog').count(), 0)
    assert.equal(await page.locator('.velmora-settings-savebar').innerText(), 'There is no diagnostic data to clear.')

    await page.getByRole('button', { name: 'Advanced options' }).click()
    assert.match(await page.locator('#settings-advanced-body').innerText(), /8765 \/ TCP[\s\S]*Local HTTP · LAN/)
    await page.locator('.velmora-settings-content').evaluate((element) => element.scrollTo(0, element.scrollHeight))
    await page.waitForFunction(() => document.querySelector('[data-settings-section-target="diagnostics"]').getAttribute('aria-current') === 'location')
    await shot(page, `settings-diagnostics-${label}`)
    assert.deepEqual(await page.evaluate(() => window.__invokes), [])
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('settings preview: the language choice re-translates at once and moves with the arrow keys', async () => {
  const { page, problems } = await openPage({ query: '?previewState=paired&previewScreen=06' })
  await page.locator('#settings-page-title').waitFor()
  await page.locator('.velmora-language-segmented [data-value="zh-Hant"]').click()
  await page.locator('#settings-page-title', { hasText: '偏好設定' }).waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrova.languagePreference')), 'zh-Hant')
  await shot(page, 'settings-zh-Hant-large')
  await page.keyboard.press('ArrowRight')
  await page.locator('#settings-page-title', { hasText: 'Preferences' }).waitFor()
  assert.equal(await page.evaluate(() => document.activeElement.dataset.value), 'en')
  await page.keyboard.press('ArrowRight')
  assert.equal(await page.evaluate(() => document.activeElement.dataset.value), 'zh-Hans')
  assert.deepEqual(problems, [])
  await page.close()
})

// A native side whose saves wait for `window.__releaseSave()` and fail while `window.__failSaves`.
const GATED_SAVES = `(() => {
  const base = ${NATIVE}
  let stored = base.desktop_settings()
  window.__failSaves = false
  return {
    ...base,
    desktop_settings: () => stored,
    save_desktop_settings: ({ settings }) => new Promise((resolve, reject) => {
      window.__releaseSave = () => (window.__failSaves ? reject('unable to save desktop settings: Read-only file system (os error 30)') : resolve(settings))
    }).then((settings) => { stored = settings; return settings }),
    kestrova_log_storage_summary: () => ({ path: '/home/alex/Pictures/Kestrova Library/.kestrova/logs', bytes: 5242880, file_count: 3 }),
  }
})()`

const savesOf = (page) => page.evaluate(() => window.__bridge.calls.filter((call) => call.cmd === 'save_desktop_settings').map((call) => call.args.settings))

test('fake bridge: one save in flight, one follow-up with the final values, a failed save, and reload asks first', async () => {
  const { page, problems } = await openPage({ bridge: GATED_SAVES })
  await page.locator('.sidebar-primary-navigation button').click()
  await page.locator('#settings-page-title').waitFor()
  await page.locator('.velmora-switch-row', { hasText: 'Launch Kestrova at login' }).click()
  await page.locator('.velmora-settings-savebar.state-saving').waitFor()
  await shot(page, 'settings-saving-large')
  await page.locator('.velmora-archive-segmented [data-value="yyyy"]').click()
  await page.locator('.velmora-archive-segmented [data-value="flat"]').click()
  await page.waitForTimeout(600)
  assert.equal((await savesOf(page)).length, 1)
  await page.evaluate(() => window.__releaseSave())
  await page.waitForFunction(() => window.__bridge.calls.filter((call) => call.cmd === 'save_desktop_settings').length === 2)
  await page.evaluate(() => window.__releaseSave())
  await page.locator('.velmora-settings-savebar.state-saved').waitFor()
  const [first, second] = await savesOf(page)
  assert.equal(first.launch_at_login, false)
  assert.equal(first.archive_rule, 'yyyy-mm')
  assert.equal(second.archive_rule, 'flat')

  await page.evaluate(() => { window.__failSaves = true })
  await page.locator('.velmora-switch-row', { hasText: 'Prevent system sleep during uploads' }).click()
  await page.waitForFunction(() => typeof window.__releaseSave === 'function' && window.__bridge.calls.filter((call) => call.cmd === 'save_desktop_settings').length === 3)
  await page.evaluate(() => window.__releaseSave())
  await page.locator('.velmora-settings-savebar.state-error').waitFor()
  // The failure also raises its issue; close it to see the page.
  await page.locator('.issue-dialog-close').click()
  await shot(page, 'settings-save-failed-large')
  await page.waitForTimeout(600)
  assert.equal((await savesOf(page)).length, 3, 'a failed save of unchanged values waits for Retry')

  await page.getByRole('button', { name: 'Reload', exact: true }).click()
  await page.locator('.confirm-dialog', { hasText: 'Discard unsaved changes and reload?' }).waitFor()
  await shot(page, 'settings-reload-confirm-large')
  await page.locator('.confirm-dialog button.danger').click()
  await page.locator('.velmora-settings-savebar', { hasText: 'Settings reloaded from this computer.' }).waitFor()
  assert.equal(await page.locator('.velmora-switch-row', { hasText: 'Prevent system sleep during uploads' }).locator('input').isChecked(), true)
  assert.deepEqual(problems, [])
  await page.close()
})

// A hovered control's tooltip covers no section or row title other than its own row's, at the
// default window in each language.
test('settings preview: hover tooltips leave the section and row titles visible', async () => {
  const covered = []
  for (const language of ['en', 'zh-Hans']) {
    const before = language === 'en' ? null : `localStorage.setItem('kestrova.languagePreference', '${language}')`
    const { page, problems } = await openPage({ size: { width: 1120, height: 760 }, query: '?previewState=connected&previewScreen=06', before })
    await page.locator('.velmora-settings-section').first().waitFor()
    const anchors = page.locator('.velmora-settings-section [data-kestrova-tooltip]')
    for (let index = 0; index < await anchors.count(); index += 1) {
      const anchor = anchors.nth(index)
      if (!(await anchor.isVisible())) continue
      await page.mouse.move(0, 0)
      await page.waitForFunction(() => !document.querySelector('.ks-global-tooltip-visible'))
      await anchor.scrollIntoViewIfNeeded()
      await anchor.hover()
      await page.locator('.ks-global-tooltip-visible').waitFor()
      covered.push(...await page.evaluate((at) => {
        const hovered = document.querySelectorAll('.velmora-settings-section [data-kestrova-tooltip]')[at]
        const tip = document.getElementById('kestrova-global-tooltip').getBoundingClientRect()
        const ownRow = hovered.closest('.velmora-setting-row')
        return [...document.querySelectorAll('.velmora-settings-section-header h3, .velmora-setting-copy strong')]
          .filter((title) => !ownRow?.contains(title))
          .filter((title) => {
            const box = title.getBoundingClientRect()
            return box.width > 0 && box.left < tip.right && box.right > tip.left && box.top < tip.bottom && box.bottom > tip.top
          })
          .map((title) => `${hovered.dataset.kestrovaTooltipTitle} covers ${title.textContent.trim()}`)
      }, index))
    }
    assert.deepEqual(problems, [])
    await page.close()
  }
  assert.deepEqual(covered, [])
})
