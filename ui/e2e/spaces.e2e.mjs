// Browser tests of the backup-space list and of pairing: the empty state, the draft form, search
// with highlight, keyboard navigation and the context menu of the list; the connection dialog
// with its code, its QR code (decoded back to the pairing link) and fingerprint, the 2-second
// poll, a paired device ending the waiting state, the connection test and disconnecting.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import jsQR from 'jsqr'
import { EMPTY_LIBRARY, SIZES, openPage, shot, calls, test } from './harness.mjs'

const FIXTURES = new URL('../tests/fixtures/receiver/', import.meta.url)
const recorded = (name) => JSON.parse(readFileSync(new URL(name, FIXTURES), 'utf8'))
const RECORDED_PAIRING = recorded('pairing-metadata.json')
const RECORDED_HEALTH = recorded('health.json')
const RECORDED_DEVICES = recorded('devices.json')
const RECEIVER = 'https://192.168.1.20:8765'
const ZH = () => localStorage.setItem('kestrova.languagePreference', 'zh-Hans')

// A native side with three spaces. window.__native holds its state, so a test can pair a phone
// (`paired`) or make commands wait. `pairing` is the metadata the invitation answers with.
function native({ spaces = 3, pairing = {} } = {}) {
  const metadata = { ...RECORDED_PAIRING, base_url: RECEIVER, ...pairing }
  return `(() => {
  const state = window.__native = { paired: false, connected: false, revoked: false, saved: null, chosen: '/media/alex/Backup/Kestrova Studio' }
  const space = (id, name, path) => ({ id, name, path, created_at: '2024-05-01T10:00:00Z', updated_at: '2024-05-01T10:00:00Z' })
  const all = [space('s1', 'Family iPhone', '/home/alex/Pictures/Kestrova Family'), space('s2', 'Travel archive', '/media/alex/Backup/Kestrova Travel'),
    space('s3', 'Photos', '/home/alex/Backups/archive')]
  let settings = { backup_root: all[0].path, backup_root_confirmed: ${spaces} > 0, backup_spaces: all.slice(0, ${spaces}), launch_at_login: true,
    launch_at_login_configured: true, start_receiver_on_open: true, keep_receiver_available_from_tray: true, warn_before_sleep_interrupts: true,
    show_platform_permission_hints: true, transfer_parallelism: 6, retry_policy: 'balanced', bandwidth_policy: 'auto', archive_rule: 'yyyy-mm',
    hide_kestrova_metadata: true, diagnostics_retention_days: 1 }
  const device = () => state.paired && !state.revoked
  const status = (s, i) => ({ id: s.id, path_exists: true, path_is_directory: true, receiver_running: true, receiver_url: '${RECEIVER}'.replace('8765', String(8765 + i)),
    receiver_port: 8765 + i, device_count: i === 0 && device() ? 1 : 0, device_connected: i === 0 && device() && state.connected,
    device_id: i === 0 && device() ? 'phone-1' : null, device_name: i === 0 && device() ? "Alice's iPhone" : null,
    device_last_seen_at: i === 0 && device() ? new Date().toISOString() : null,
    device_info: i === 0 && device() ? ${JSON.stringify(RECORDED_DEVICES.devices.find((d) => d.client_device_id === 'phone-1')?.device_info ?? null)} : null,
    device_model: '', device_model_identifier: i === 0 && device() ? 'iPhone16,2' : '', device_system_label: '',
    resource_count: 0, verified_resource_count: 0, receiver_log_lines: [], active_resources: [] })
  return {
    desktop_settings: () => settings,
    save_desktop_settings: ({ settings: next }) => { state.saved = next; settings = next; return next },
    backup_space_local_statuses: () => { state.polledAt = [...(state.polledAt ?? []), Date.now()]; return settings.backup_spaces.map(status) },
    network_performance_diagnostics: () => ({ connection_type: 'wifi', wifi_band: '5 GHz', signal_dbm: -52, link_rate_mbps: 866 }),
    check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: '${RECEIVER}', port: 8765 }),
    authorize_backup_space_desktop: ({ spaceId }) => ({ receiver_name: 'Kestrova Desktop', desktop_name: 'Kestrova Desktop', backup_space_name: null,
      backup_space_id: spaceId, base_url: '${RECEIVER}', client_device_id: 'desktop-ui', paired_at: '2024-05-01T10:00:00Z' }),
    receiver_devices: () => (${JSON.stringify(RECORDED_DEVICES)}),
    ${EMPTY_LIBRARY}
    choose_backup_directory: () => state.chosen,
    set_backup_space_pairing_invitation: ({ active }) => (active ? ${JSON.stringify(metadata)} : null),
    refresh_backup_space_pairing: () => (${JSON.stringify(metadata)}),
    receiver_probe: ({ baseUrl }) => ({ receiver_url: baseUrl, ...${JSON.stringify(RECORDED_HEALTH)} }),
    revoke_backup_space_device: ({ spaceId, clientDeviceId }) => { state.revoked = true; return { space_id: spaceId, client_device_id: clientDeviceId, revoked: true } },
    get_backup_directory_access: () => ({ supported: true, root_name: null }),
    open_filesystem_path: () => null,
  }
})()`
}

// A pairing whose code is valid for five more minutes, as the desktop would write it.
function freshPairing() {
  const expiresAt = new Date(Date.now() + 300000).toISOString().replace(/\.\d+Z$/, 'Z')
  const { tls_public_key_sha256: fingerprint, pairing_code: code } = RECORDED_PAIRING
  const link = `kestrova://pair?v=2&base_url=${encodeURIComponent(RECEIVER)}&tls_public_key_sha256=${fingerprint}&code=${code}&expires_at=${encodeURIComponent(expiresAt)}`
  return { pairing: { pairing_code_expires_at: expiresAt, pairing_url: link }, link, fingerprint, code }
}

async function settled(page) {
  await page.locator('.backup-space-nav-item.active').waitFor()
  await page.waitForFunction(() => document.querySelector('main.desktop-app').dataset.presentationState !== 'switching-space')
}

// The QR image decoded in Node from the pixels of the canvas the dialog shows.
async function decodeQRImage(page) {
  const image = await page.locator('.qr-image').evaluate((canvas) => {
    const bytes = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data
    let binary = ''
    for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
    return { width: canvas.width, height: canvas.height, data: btoa(binary) }
  })
  const pixels = new Uint8ClampedArray(Buffer.from(image.data, 'base64'))
  return { width: image.width, height: image.height, text: jsQR(pixels, image.width, image.height)?.data ?? null }
}

test('spaces: the empty state in English and Chinese, with the add button and no search', async () => {
  for (const [label, before] of [['en', null], ['zh-Hans', ZH]]) {
    const { page, problems } = await openPage({ bridge: native({ spaces: 0 }), before })
    await page.locator('.backup-spaces-empty-panel').waitFor()
    assert.equal(await page.locator('.sidebar-search').count(), 0)
    assert.match(await page.locator('.sidebar-spaces-title').innerText(), /· 0$/)
    await shot(page, `spaces-empty-${label}`)
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('spaces: the sidebar with three spaces in English and Chinese', async () => {
  for (const [label, before] of [['en', null], ['zh-Hans', ZH]]) {
    const { page, problems } = await openPage({ bridge: native(), before })
    await settled(page)
    assert.deepEqual(await page.locator('.backup-space-nav-number').allInnerTexts(), ['01', '02', '03'])
    await shot(page, `spaces-sidebar-${label}`)
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('spaces: a chosen folder is named in the draft form and saved as the fourth space', async () => {
  const { page, problems } = await openPage({ bridge: native() })
  await settled(page)
  await page.locator('.sidebar-add-space-button').click()
  const form = page.locator('#backup-space-draft')
  await form.waitFor()
  assert.equal(await page.locator('.backup-space-draft-backdrop #backup-space-draft').count(), 1)
  assert.equal(await page.inputValue('#backup-space-draft-name'), 'Kestrova Studio')
  assert.equal(await page.evaluate(() => document.activeElement.id), 'backup-space-draft-name')
  // Tab stays inside the form.
  for (let i = 0; i < 5; i += 1) await page.keyboard.press('Tab')
  assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('#backup-space-draft'))), true)
  await page.fill('#backup-space-draft-name', 'Studio iPad')
  await shot(page, 'spaces-draft-form')
  await page.locator('#backup-space-draft button[type="submit"]').click()
  await form.waitFor({ state: 'detached' })
  await page.waitForFunction(() => document.querySelectorAll('.backup-space-nav-item').length === 4)
  const saved = await page.evaluate(() => window.__native.saved.backup_spaces.map((s) => [s.name, s.path]))
  assert.deepEqual(saved.at(-1), ['Studio iPad', '/media/alex/Backup/Kestrova Studio'])
  assert.match(await page.locator('.backup-space-nav-item.active').innerText(), /04[\s\S]*Studio iPad/)
  assert.deepEqual(problems, [])
  await page.close()
})

test('spaces: search marks both words, keeps numbers, and Escape clears it', async () => {
  const { page, problems } = await openPage({ bridge: native() })
  await settled(page)
  await page.locator('.desktop-titlebar').click()
  await page.keyboard.press('Control+k')
  assert.equal(await page.evaluate(() => document.activeElement.type), 'search')
  await page.keyboard.type('  PHOTOS   archive ')
  await page.waitForFunction(() => document.querySelectorAll('.backup-space-nav-item').length === 1)
  assert.deepEqual(await page.locator('.backup-space-nav-item mark').allInnerTexts(), ['Photos', 'archive'])
  assert.equal(await page.locator('.backup-space-nav-number').innerText(), '03')
  assert.equal(await page.locator('.sidebar-spaces-title').innerText(), 'Results · 1/3')
  assert.equal(await page.locator('#backup-space-search-status').innerText(), '1 of 3 backup spaces match.')
  await shot(page, 'spaces-search')
  await page.keyboard.press('Escape')
  await page.waitForFunction(() => document.querySelectorAll('.backup-space-nav-item').length === 3)
  assert.equal(await page.evaluate(() => document.activeElement.type), 'search')
  await page.keyboard.type('(.*')
  await page.locator('.sidebar-search-empty').waitFor()
  assert.match(await page.locator('.sidebar-search-empty').innerText(), /No backup spaces match “\(\.\*”\./)
  await page.keyboard.press('Enter')
  assert.equal(await page.locator('.backup-space-nav-item').count(), 0)
  // Ctrl+Shift+K is not the shortcut.
  await page.locator('.sidebar-search-empty button').click()
  await page.locator('.backup-space-nav-item').first().focus()
  await page.keyboard.press('Control+Shift+K')
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('backup-space-nav-item')), true)
  assert.deepEqual(problems, [])
  await page.close()
})

test('spaces: arrow keys move through the list and Shift+F10 opens its context menu', async () => {
  const { page, problems } = await openPage({ bridge: native() })
  await settled(page)
  await page.locator('.sidebar-search-field').focus()
  const focusedName = () => page.evaluate(() => document.activeElement.querySelector('.backup-space-nav-name')?.textContent ?? document.activeElement.type)
  await page.keyboard.press('ArrowDown')
  assert.equal(await focusedName(), 'Family iPhone')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  assert.equal(await focusedName(), 'Photos', 'down from the last stays on it')
  await page.keyboard.press('ArrowUp')
  assert.equal(await focusedName(), 'Travel archive')
  await page.keyboard.press('Shift+F10')
  const menu = page.locator('.backup-space-context-menu')
  await menu.waitFor()
  const item = await page.locator('.backup-space-nav-item').nth(1).boundingBox()
  const box = await menu.boundingBox()
  assert.equal(Math.round(box.x), Math.round(item.x + 18))
  assert.equal(Math.round(box.y), Math.round(item.y + Math.min(item.height, 44)))
  assert.match(await page.locator('.backup-space-context-menu-heading').innerText(), /02 · Travel archive/)
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Open backup space')
  await page.keyboard.press('Escape')
  await menu.waitFor({ state: 'detached' })
  assert.equal(await focusedName(), 'Travel archive')
  await page.keyboard.press('ArrowUp')
  await page.keyboard.press('ArrowUp')
  assert.equal(await focusedName(), 'search', 'up from the first goes to the search field')
  assert.deepEqual(problems, [])
  await page.close()
})

test('pairing: the dialog shows the code, a QR code that decodes to the pairing link, and the fingerprint in groups', async () => {
  const { pairing, link, fingerprint } = freshPairing()
  for (const [label, before] of [['en', null], ['zh-Hans', ZH]]) {
    const { page, problems } = await openPage({ bridge: native({ pairing }), before })
    await settled(page)
    await page.locator('.backup-space-nav-info').first().click()
    await page.locator('.connection-dialog.is-pairing .qr-image').waitFor()
    assert.deepEqual(await page.locator('.connection-code-strip strong').allInnerTexts(), ['511', '459'])
    const qr = await decodeQRImage(page)
    assert.deepEqual([qr.width, qr.height], [768, 768])
    assert.equal(qr.text, link)
    await page.locator('.connection-advanced-toggle').click()
    const grouped = await page.locator('.connection-fingerprint').innerText()
    assert.equal(grouped, fingerprint.match(/.{8}/g).join(' '))
    assert.equal(grouped.split(' ').length, 8)
    if (label === 'zh-Hans') assert.match(await page.locator('.connection-manual-row span').nth(1).innerText(), /：$/)
    else assert.match(await page.locator('.connection-manual-row span').nth(1).innerText(), /^Pairing code:$/)
    const invitation = (await page.evaluate(() => window.__bridge.of('set_backup_space_pairing_invitation')))[0]
    assert.deepEqual(invitation.args, { spaceId: 's1', active: true })
    await page.locator('.connection-advanced-toggle').click()
    for (let i = 0; i < 30; i += 1) await page.keyboard.press(i % 7 === 6 ? 'Shift+Tab' : 'Tab')
    assert.equal(await page.evaluate(() => Boolean(document.activeElement.closest('.connection-dialog'))), true, 'Tab stays in the dialog')
    await page.locator('.connection-dialog').focus()
    await shot(page, `pairing-dialog-waiting-${label}`)
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('pairing: the QR code shows in the same frame as the code', async () => {
  const { pairing } = freshPairing()
  const { page, problems } = await openPage({ bridge: native({ pairing }) })
  await settled(page)
  // Every DOM change and every frame from the click on: whether the code and a drawn QR show.
  await page.evaluate(() => {
    const seen = window.__seen = []
    const look = () => {
      const canvas = document.querySelector('.connection-qr canvas.qr-image')
      seen.push({ code: document.querySelectorAll('.connection-code-strip strong').length > 0, qr: Boolean(canvas?.width) })
    }
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true })
    const frame = () => { look(); requestAnimationFrame(frame) }
    requestAnimationFrame(frame)
  })
  await page.locator('.backup-space-nav-info').first().click()
  await page.locator('.connection-code-strip strong').first().waitFor()
  const seen = await page.evaluate(() => window.__seen)
  assert.ok(seen.some((entry) => entry.code))
  assert.deepEqual(seen.filter((entry) => entry.code && !entry.qr), [])
  assert.equal(await page.locator('.connection-qr img').count(), 0)
  assert.deepEqual(problems, [])
  await page.close()
})

test('pairing: the open dialog polls every 2 seconds, and a paired phone ends the waiting state', async () => {
  const { pairing } = freshPairing()
  const hidden = () => Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' })
  const { page, problems } = await openPage({ bridge: native({ pairing }), before: hidden })
  await page.clock.install()
  await page.reload()
  await page.locator('.backup-space-nav-item.active').waitFor()
  // The hidden window's own poll ticks every 8 s from start-up: begin just after its first tick,
  // so that the next 7.8 s hold only the dialog's polls.
  await page.clock.pauseAt(await page.evaluate(() => window.__native.polledAt[0] + 8200))
  await page.locator('.backup-space-nav-info').first().click()
  await page.locator('.connection-dialog.is-pairing .qr-image').waitFor()
  const polls = () => page.evaluate(() => window.__bridge.of('backup_space_local_statuses').length)
  const start = await polls()
  await page.clock.runFor(1990)
  assert.equal(await polls(), start, 'no poll before 2 s (the hidden window polls every 8 s)')
  await page.clock.runFor(20)
  assert.equal(await polls(), start + 1)
  await page.clock.runFor(2000)
  assert.equal(await polls(), start + 2)

  await page.evaluate(() => Object.assign(window.__native, { paired: true, connected: true }))
  await page.clock.runFor(2000)
  await page.locator('.connection-dialog.is-connected').waitFor()
  assert.equal(await page.locator('.connection-dialog .qr-image').count(), 0)
  assert.equal(await page.locator('.connection-status-panel').getAttribute('data-state'), 'connected')
  await page.locator('.connection-dialog-close').click()
  await page.locator('.connection-dialog').waitFor({ state: 'detached' })
  const closing = (await page.evaluate(() => window.__bridge.of('set_backup_space_pairing_invitation'))).at(-1)
  assert.deepEqual(closing.args, { spaceId: 's1', active: false })
  const after = await polls()
  await page.clock.runFor(1500)
  assert.equal(await polls(), after, 'the poll stops with the dialog')
  assert.deepEqual(problems, [])
  await page.close()
})

test('pairing: the paired dialog in English and Chinese, its connection test, and disconnecting', async () => {
  for (const [label, before] of [['en', null], ['zh-Hans', ZH]]) {
    const source = native().replace("const state = window.__native = { paired: false, connected: false", "const state = window.__native = { paired: true, connected: true")
    const { page, problems } = await openPage({ bridge: source, before })
    await settled(page)
    await page.locator('.velmora-connected-grid:not([hidden])').waitFor()
    await page.locator('.backup-space-nav-info').first().click()
    await page.locator('.connection-dialog.is-connected').waitFor()
    await page.locator('[data-kestrova-action="test-connection"]').click()
    await page.locator('.connection-test-result[data-state="passed"]').waitFor()
    await shot(page, `pairing-dialog-paired-${label}`)
    const probe = (await page.evaluate(() => window.__bridge.of('receiver_probe')))[0]
    assert.deepEqual(probe.args, { baseUrl: RECEIVER })
    await page.keyboard.press('Escape')
    await page.locator('.connection-dialog').waitFor({ state: 'detached' })
    if (label === 'en') {
      assert.match(await page.locator('[data-metric="round-trip"]').innerText(), /^\d+ ms$/)
      assert.equal(await page.locator('[data-metric="reachability"]').innerText(), '1/1')
      await page.locator('.connect-disconnect-button').click()
      const confirm = page.locator('.confirm-dialog')
      await confirm.waitFor()
      assert.match(await confirm.locator('.dialog-detail').innerText(), /Family iPhone[\s\S]*Paired iPhone[\s\S]*Identifier stored: id:7/)
      await confirm.locator('button.danger').click()
      await page.locator('.global-notice-line', { hasText: 'Backup space disconnected.' }).waitFor()
      const revoke = (await page.evaluate(() => window.__bridge.of('revoke_backup_space_device')))[0]
      assert.deepEqual(revoke.args, { spaceId: 's1', clientDeviceId: 'phone-1' })
      await page.locator('.velmora-awaiting-hero:not([hidden])').waitFor()
    }
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('pairing: the connection panel waiting for a device at both sizes', async () => {
  for (const [label, size] of Object.entries(SIZES)) {
    const { page, problems } = await openPage({ bridge: native(), size })
    await settled(page)
    await page.locator('.velmora-awaiting-hero:not([hidden])').waitFor()
    assert.equal(await page.locator('.velmora-awaiting-route.receiver-ready').count(), 1)
    assert.equal(await page.locator('.connect-primary-button').isEnabled(), true)
    await shot(page, `pairing-panel-waiting-${label}`)
    assert.ok((await calls(page)).includes('authorize_backup_space_desktop'))
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('pairing: the browser preview shows its sample pairing in the dialog, without native calls', async () => {
  const { page, problems } = await openPage({ query: '?previewState=waiting' })
  await page.locator('.backup-space-nav-info').first().click()
  await page.locator('.connection-dialog.is-pairing .qr-image').waitFor()
  assert.deepEqual(await page.locator('.connection-code-strip strong').allInnerTexts(), ['482', '913'])
  const qr = await decodeQRImage(page)
  assert.match(qr.text, /^kestrova:\/\/pair\?v=2&base_url=https%3A%2F%2F192\.168\.1\.24%3A8765&tls_public_key_sha256=a{64}&code=482913&expires_at=/)
  await page.keyboard.press('Escape')
  await page.locator('.connection-dialog').waitFor({ state: 'detached' })
  assert.deepEqual(await page.evaluate(() => window.__invokes), [])
  assert.deepEqual(problems, [])
  await page.close()
})
