// Browser tests of the shell: the preview scenarios, the views' frames, the draft form, the context
// menu, the confirmations and tooltips, languages, start-up failures and the window operations.
import assert from 'node:assert/strict'
import { SIZES, NATIVE, openPage, shot, calls, test, failingChunk } from './harness.mjs'

const PREVIEW_STATES = ['receiver-unavailable', 'waiting', 'connected', 'paired', 'transferring', 'recovery']
const PRESENTATION = {
  'receiver-unavailable': 'receiver-unavailable', waiting: 'waiting-for-device', connected: 'connected',
  paired: 'paired-offline', transferring: 'transferring', recovery: 'needs-recovery',
}

test('browser preview: the empty state at both sizes, without any native call', async () => {
  for (const [label, size] of Object.entries(SIZES)) {
    const { page, problems } = await openPage({ size })
    await page.locator('.backup-spaces-empty-panel').waitFor()
    assert.equal(await page.getAttribute('main.desktop-app', 'data-presentation-state'), 'no-backup-spaces')
    assert.ok(await page.locator('html.preview-mode').count())
    assert.equal(await page.locator('.global-notice-line').count(), 0, 'the preview notice is not shown on the notice line')
    assert.equal(await page.locator('.desktop-titlebar-title').innerText(), 'Kestrova · Backup Spaces')
    await shot(page, `preview-empty-${label}`)
    assert.deepEqual(await page.evaluate(() => window.__invokes), [])
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('browser preview: every scenario and screen renders', async () => {
  for (const state of PREVIEW_STATES) {
    for (const screen of ['', '02', '03', '04', '06', '08', '09', '12', '14', '8', '123']) {
      const { page, problems } = await openPage({ query: `?previewState=${state}&previewScreen=${screen}` })
      await page.locator('.desktop-shell-frame').waitFor()
      await page.waitForFunction(() => document.querySelector('main.desktop-app').dataset.presentationState !== 'switching-space')
      assert.equal(await page.getAttribute('main.desktop-app', 'data-presentation-state'), PRESENTATION[state], `${state} ${screen}`)
      const paired = !['waiting', 'receiver-unavailable'].includes(state)
      const expectedView = screen === '06' ? 'settings' : paired && ['08', '14'].includes(screen) ? 'photos'
        : paired && screen === '12' ? 'freeSpace' : paired && screen === '03' ? 'logs' : 'overview'
      assert.ok(await page.locator(`main.view-${expectedView}`).count(), `${state} ${screen} opens ${expectedView}`)
      if (screen === '06') await page.locator('#settings-page-title').waitFor()
      assert.deepEqual(problems, [], `${state} ${screen}`)
      if (screen === '') await shot(page, `preview-${state}-large`)
      await page.close()
    }
  }
})

test('browser preview: one view of each kind at both sizes', async () => {
  const views = [['settings', '?previewState=paired&previewScreen=06', '#settings-page-title'], ['photos', '?previewState=paired&previewScreen=08', 'main.view-photos'],
    ['free-space', '?previewState=connected&previewScreen=12', 'main.view-freeSpace'], ['logs', '?previewState=connected&previewScreen=03', 'main.view-logs']]
  for (const [label, size] of Object.entries(SIZES)) {
    for (const [name, query, selector] of views) {
      const { page, problems } = await openPage({ size, query })
      await page.locator(selector).waitFor()
      await shot(page, `view-${name}-${label}`)
      assert.deepEqual(problems, [])
      await page.close()
    }
    const { page, problems } = await openPage({ size, query: '?previewState=transferring' })
    await page.locator('.topbar-tab[data-tab-id="progress"]').click()
    await page.locator('main.view-progress .active-transfer-panel').waitFor()
    await shot(page, `view-progress-${label}`)
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('browser preview: draft form, context menu, removal confirmation and a tooltip', async () => {
  const { page, problems } = await openPage({ query: '?previewDraft=1' })
  await page.locator('#backup-space-draft').waitFor()
  assert.equal(await page.inputValue('#backup-space-draft-name'), 'Kestrova Photos')
  assert.equal(await page.evaluate(() => document.activeElement.id), 'backup-space-draft-name')
  await shot(page, 'preview-draft-large')
  await page.close()

  const second = await openPage({ query: '?previewState=connected' })
  const item = second.page.locator('.backup-space-nav-item').nth(2)
  await item.click({ button: 'right' })
  await second.page.locator('.backup-space-context-menu').waitFor()
  assert.equal(await second.page.evaluate(() => document.activeElement.textContent.trim()), 'Open backup space')
  await second.page.keyboard.press('ArrowUp')
  assert.equal(await second.page.evaluate(() => document.activeElement.textContent.trim()), 'Remove from Kestrova')
  await shot(second.page, 'preview-context-menu-large')
  await second.page.keyboard.press('Enter')
  await second.page.locator('.confirm-dialog').waitFor()
  assert.match(await second.page.locator('.dialog-detail').innerText(), /03[\s\S]*Studio iPad[\s\S]*Pictures\/Kestrova Studio/)
  await shot(second.page, 'preview-remove-confirm-large')
  await second.page.keyboard.press('Escape')
  await second.page.locator('.confirm-dialog').waitFor({ state: 'detached' })
  assert.equal(await second.page.evaluate(() => document.activeElement.classList.contains('active')), true)

  await second.page.locator('.backup-space-nav-info').first().hover()
  await second.page.locator('.ks-global-tooltip-visible').waitFor()
  assert.match(await second.page.locator('#kestrova-global-tooltip').innerText(), /Family iPhone[\s\S]*\/home\/preview/)
  await shot(second.page, 'preview-tooltip-large')
  assert.deepEqual([...problems, ...second.problems], [])
  await second.page.close()
})

test('a stored Traditional Chinese preference translates the shell and sets the language', async () => {
  const { page, problems } = await openPage({ query: '?previewState=connected', before: () => localStorage.setItem('kestrova.languagePreference', 'zh-Hant') })
  await page.locator('.topbar-tab[data-tab-id="photos"]').waitFor()
  assert.equal(await page.locator('.topbar-tab[data-tab-id="photos"]').innerText(), '照片和影片')
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hant')
  assert.equal(await page.getAttribute('main.desktop-app', 'lang'), 'zh-Hant')
  await shot(page, 'preview-connected-zh-Hant-large')
  assert.deepEqual(problems, [])
  await page.close()
})

test('start-up drops the stored dark appearance and forces the light look', async () => {
  const { page, problems } = await openPage({ before: () => localStorage.setItem('kestrova.appearancePreference', 'dark') })
  await page.locator('.desktop-shell-frame').waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrova.appearancePreference')), null)
  assert.equal(await page.getAttribute('html', 'data-kestrova-appearance'), 'light')
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), 'light')
  assert.deepEqual(problems, [])
  await page.close()
})

test('a chunk that fails to load shows the failure surface with its code, without native calls', async () => {
  const { page, problems } = await openPage({ base: failingChunk.url })
  await page.locator('main.startup-failure').waitFor()
  assert.equal(await page.locator('.startup-failure-actions b').innerText(), 'ui-assets')
  assert.equal(await page.locator('h1').innerText(), 'The interface could not start')
  assert.deepEqual(await page.evaluate(() => window.__invokes), [])
  await shot(page, 'startup-failure-large')
  // The 404 of the chunk itself is the only console error expected here.
  assert.deepEqual(problems, [])
  await page.close()
})

test('fake bridge: start-up calls, reveal after the first frame, preview parameters ignored', async () => {
  const { page, problems } = await openPage({ bridge: NATIVE, query: '?previewState=transferring&previewScreen=08' })
  await page.locator('.backup-space-nav-item.active').waitFor()
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.cmd === 'reveal_main_window'))
  const names = await calls(page)
  assert.equal(names[0], 'desktop_settings')
  for (const cmd of ['backup_space_local_statuses', 'network_performance_diagnostics', 'check_for_app_update']) {
    assert.ok(names.indexOf(cmd) > 0 && names.indexOf(cmd) < names.indexOf('reveal_main_window'), `${cmd} before the reveal`)
  }
  assert.equal(await page.locator('html.preview-mode').count(), 0)
  assert.ok(await page.locator('main.view-overview').count())
  assert.equal(await page.locator('.backup-space-nav-item').count(), 2)
  assert.equal(await page.getAttribute('main.desktop-app', 'data-presentation-state'), 'waiting-for-device')
  await shot(page, 'bridge-shell-large')
  assert.deepEqual(problems, [])
  await page.close()
})

test('fake bridge: the title bar runs the window operations', async () => {
  const { page, problems } = await openPage({ bridge: NATIVE })
  await page.locator('.desktop-window-action').first().waitFor()
  const actions = page.locator('.desktop-window-action')
  await actions.nth(0).click()
  await actions.nth(1).click()
  await actions.nth(2).click()
  const title = page.locator('.desktop-titlebar-title')
  await title.dispatchEvent('mousedown', { button: 0, detail: 1 })
  await title.dispatchEvent('mousedown', { button: 0, detail: 2 })
  await page.waitForFunction(() => window.__bridge.calls.filter((call) => call.cmd.startsWith('window_')).length === 5)
  const windowCalls = (await calls(page)).filter((cmd) => cmd.startsWith('window_'))
  assert.deepEqual(windowCalls, ['window_minimize', 'window_toggle_maximize', 'window_close', 'window_start_dragging', 'window_toggle_maximize'])
  assert.deepEqual(problems, [])
  await page.close()
})

test('fake bridge: a settings file that cannot be read shows the settings failure surface', async () => {
  const failing = `({ desktop_settings: () => { throw 'unable to read desktop settings: Permission denied (os error 13)' }, reveal_main_window: () => null })`
  const { page, problems } = await openPage({ bridge: failing })
  await page.locator('section.startup-failure').waitFor({ timeout: 10000 })
  assert.equal((await calls(page)).filter((cmd) => cmd === 'desktop_settings').length, 7)
  assert.match(await page.locator('.startup-failure-actions').innerText(), /Permission denied \(os error 13\)/)
  await page.waitForFunction(() => window.__bridge.calls.some((call) => call.cmd === 'reveal_main_window'))
  await shot(page, 'settings-failure-large')
  assert.deepEqual(problems, [])
  await page.close()
})

