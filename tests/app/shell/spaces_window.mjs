// Backup spaces, pairing and a transfer in the real window: on a fresh home the empty state, three
// spaces added through the draft form (the folder chooser is the GTK one, answered from the
// keyboard), the connection dialog of one space whose code and receiver address pair a stand-in
// phone, the dialog turning to its paired state through its own poll, then a 200 MiB upload in
// 16 MiB chunks watched in the progress view until the batch is verified; the overview and logs
// views after it, and the dialog and the progress view in Simplified Chinese.
//
//     tests/app/shell/with_display.sh node tests/app/shell/spaces_window.mjs build/bin/kestrova-desktop
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs'
import { lookup } from 'node:dns/promises'
import { hostname, networkInterfaces } from 'node:os'
import { join } from 'node:path'
import { scratch, sleep, until, session, invoke, visible, notBlank, test, state, APP, runTests } from './webdriver_harness.mjs'
import { StandInPhone, phoneFile, MIB, CHUNK } from '../../support/stand_in_phone.mjs'

const SPACES = [['Family iPhone', 'Family Photos'], ['Travel archive', 'Travel Archive'], ['Studio iPad', 'Studio iPad']]
  .map(([name, folder]) => ({ name, path: join(scratch, folder) }))
const shots = {}

// --- the page, as the user sees it ----------------------------------------------------------
const text = (s, css) => s.run('const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null', css)
const texts = (s, css) => s.run('return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText.trim())', css)
const present = (s, css) => s.run('return !!document.querySelector(arguments[0])', css)
const attribute = (s, css, name) => s.run('const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null', css, name)
// A click as the page gets it from the pointer (the element is scrolled into view first).
const press = (s, css) => s.run('const e = document.querySelector(arguments[0]); e.scrollIntoView({ block: "center" }); e.click(); return true', css)
const shot = async (s, name) => {
  shots[name] = notBlank(await s.screenshot(`spaces-${name}`))
}

async function opened(s) {
  await s.go(APP)
  await until('the shell frame', () => present(s, '.desktop-shell-frame'))
}

// The page settled on its selected space (not between two of them).
const settled = (s) => until('the selected space to settle', () => s.run(`
  return !!document.querySelector('.backup-space-nav-item.active') &&
    document.querySelector('main.desktop-app')?.dataset.presentationState !== 'switching-space'`), 20000)

// The GTK dialog titled `title` once it shows, given the keyboard focus (the virtual display has
// no window manager to do it), then `keys` typed into it as a user would.
async function answerDialog(title, ...keys) {
  const id = await until(`the dialog "${title}"`, () =>
    spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).stdout.toString().trim().split('\n')[0], 20000)
  await sleep(500)  // the chooser settles its own focus first
  execFileSync('xdotool', ['windowfocus', '--sync', id])
  for (const key of keys) {
    execFileSync('xdotool', key.type ? ['type', '--delay', '20', key.type] : ['key', key])
    await sleep(300)
  }
}

// The QR image decoded and drawn, the dialog's columns scrolled back to their tops.
const qrDrawn = (s) => until('the QR image drawn', () => s.run(`
  const image = document.querySelector('.connection-dialog .qr-image')
  document.querySelectorAll('.connection-dialog .connection-pairing-scroll').forEach((e) => { e.scrollTop = 0 })
  return !!image && image.width > 0`))

// The lights that run along the route's and the dialog's links stay on their links (they are
// placed in the links' container units) throughout their loop, sampled for a second and a half.
async function lightsStayOnTheirLinks(s, light, what) {
  let seen = 0
  for (let i = 0; i < 6; i++) {
    const found = await s.run(`return [...document.querySelectorAll(arguments[0])].filter((e) => e.offsetParent)
      .map((e) => [parseFloat(getComputedStyle(e).translate) || 0, e.offsetWidth, e.parentElement.clientWidth])`, light)
    for (const [x, width, link] of found) assert.ok(x >= 0 && x + width <= link + 1, `${what}: a light at ${x} px (${width} px wide) on a link of ${link} px`)
    seen = Math.max(seen, found.length)
    await sleep(250)
  }
  assert.ok(seen > 0, `${what}: no light runs`)
}

// --- the tests ------------------------------------------------------------------------------
test('a first start shows the empty state and no search', async () => {
  const s = state.s = await session()
  await opened(s)
  await until('the window to be shown', visible)
  await until('the empty state', () => present(s, '.backup-spaces-empty-panel'))
  assert.match(await text(s, '.backup-spaces-empty-panel'), /Create your first backup space/)
  assert.equal(await present(s, '.sidebar-search'), false)
  assert.match(await text(s, '.sidebar-spaces-title'), /· 0$/)
  await shot(s, 'empty-state')
})

test('three folders chosen in the GTK chooser and named in the draft form become three spaces', async () => {
  const s = state.s
  for (const [index, { name, path }] of SPACES.entries()) {
    mkdirSync(path, { recursive: true })
    await press(s, '.sidebar-add-space-button')
    // The chooser opens on its recent files, where nothing can be chosen: to the home folder
    // first, then the location field takes the typed path and Return chooses that folder.
    await answerDialog('Choose a backup directory', 'alt+Home', 'ctrl+l', { type: path }, 'Return')
    await until('the draft form', () => present(s, '.backup-space-draft-backdrop #backup-space-draft'), 20000)
    assert.equal(await s.run('return document.querySelector("#backup-space-draft-name").value'), path.split('/').at(-1))
    await s.run(`const input = document.querySelector('#backup-space-draft-name')
      input.value = arguments[0]; input.dispatchEvent(new Event('input', { bubbles: true }))`, name)
    if (index === 0) await shot(s, 'draft-form')
    await press(s, '#backup-space-draft button[type="submit"]')
    await until('the draft form to close', async () => !(await present(s, '#backup-space-draft')))
    await until(`space ${index + 1} in the list`, async () => (await texts(s, '.backup-space-nav-item')).length === index + 1)
  }
  await settled(s)
  assert.deepEqual(await texts(s, '.backup-space-nav-number'), ['01', '02', '03'])
  assert.deepEqual(await texts(s, '.backup-space-nav-name'), SPACES.map((space) => space.name))
  assert.match(await text(s, '.sidebar-spaces-title'), /· 3$/)
  // What was saved is what the list shows, in the same order.
  const saved = await invoke(s, 'desktop_settings')
  assert.deepEqual(saved.value.backup_spaces.map((space) => [space.name, space.path]), SPACES.map((space) => [space.name, space.path]))
  // Every space gets its receiver; the list says so under each name.
  await until('three receivers waiting for a device', async () =>
    (await texts(s, '.backup-space-nav-status')).filter((word) => word === 'Waiting for device').length === 3, 30000)
  await shot(s, 'sidebar-three')
})

// The space the phone pairs with, and the phone.
const TARGET = 1
const pairedWith = {}

test('the connection dialog shows a code and an address that pair the phone, and turns paired on its own', async () => {
  const s = state.s
  await press(s, `.backup-space-nav-row:nth-child(${TARGET + 1}) .backup-space-nav-item`)
  await until('the space to be selected', async () => (await text(s, '.backup-space-nav-item.active .backup-space-nav-name')) === SPACES[TARGET].name)
  await settled(s)
  await until('the waiting route', () => present(s, '.velmora-awaiting-route.receiver-ready'), 20000)
  await lightsStayOnTheirLinks(s, '.velmora-awaiting-link-light', 'the waiting route')
  await press(s, `.backup-space-nav-row:nth-child(${TARGET + 1}) .backup-space-nav-info`)
  await until('the pairing code', () => present(s, '.connection-dialog.is-pairing .connection-code-strip strong'), 20000)
  // The QR comes with the code, already drawn.
  assert.equal(await s.run('return document.querySelector(".connection-dialog.is-pairing .qr-image")?.width ?? 0'), 768)
  await lightsStayOnTheirLinks(s, '.connection-path-connector-light', 'the connection path')
  const parts = await texts(s, '.connection-code-strip strong')
  assert.equal(parts.length, 2)
  for (const part of parts) assert.match(part, /^\d{3}$/)
  // The receiver's address is among the advanced details.
  await press(s, '.connection-advanced-toggle')
  await until('the address row', () => present(s, '.connection-manual-row [data-copy-target="address"]'))
  const rows = await s.run(`return [...document.querySelectorAll('.connection-manual-row')].map((row) =>
    [row.querySelector('button').dataset.copyTarget, row.querySelector('code').innerText.trim()])`)
  const address = new URL(Object.fromEntries(rows).address)
  assert.equal(Object.fromEntries(rows).code, parts.join(' '))
  assert.equal(address.protocol, 'https:')
  // The dialog offers the address a phone on the network uses: one of the machine's private
  // IPv4 addresses, else (with only IPv6 on the network) its .local name; never loopback.
  const privateV4 = Object.values(networkInterfaces()).flat()
    .filter((a) => a.family === 'IPv4' && /^(10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.)/.test(a.address)).map((a) => a.address)
  const lanHosts = [...privateV4, `${hostname().toLowerCase()}.local`]
  assert.ok(lanHosts.includes(address.hostname), `the dialog shows ${address.hostname}; this machine is ${lanHosts}`)
  assert.match(await text(s, '.connection-path-step:nth-child(3) small'), new RegExp(`${address.hostname.replaceAll('.', '\\.')}`))
  await press(s, '.connection-advanced-toggle')
  await qrDrawn(s)
  await shot(s, 'dialog-waiting')

  // The phone reaches the receiver at the address the dialog shows, with the code it shows.
  // The receiver listens on every address of the machine, loopback among them; a .local name
  // needs multicast DNS, which a test machine may not resolve: the phone then takes loopback.
  const host = await lookup(address.hostname).then((found) => found.address, () => '127.0.0.1')
  const phone = new StandInPhone({ host, port: Number(address.port) })
  const paired = await phone.pair(parts.join(''))
  assert.ok(paired.auth_token)
  Object.assign(pairedWith, { phone, address })
  // No click: the dialog's poll brings the paired state.
  await until('the paired dialog', () => present(s, '.connection-dialog.is-connected'), 20000)
  assert.equal(await present(s, '.connection-dialog .qr-image'), false)
  await until('the device shown as connected', async () => (await attribute(s, '.connection-status-panel', 'data-state')) === 'connected', 20000)
  assert.match(await text(s, '.connection-dialog'), /Alice's iPhone/)
  await shot(s, 'dialog-paired')
  await press(s, '.connection-dialog-close')
  await until('the dialog to close', async () => !(await present(s, '.connection-dialog')))
  assert.match(await text(s, '.backup-space-nav-item.active .backup-space-nav-status'), /iPhone connected/)
})

// What the progress card shows: the percentage, the received bytes, the items and the state.
const reading = (s) => s.run(`
  const card = document.querySelector('.transfer-progress-card')
  if (!card) return null
  const fact = (caption) => [...card.querySelectorAll('.transfer-fact')].find((f) => f.querySelector('dt').innerText.trim() === caption)?.querySelector('dd').innerText.trim()
  return { percent: Number(card.querySelector('.transfer-progress-head').getAttribute('aria-valuenow')), bytes: fact('Batch bytes'),
    items: fact('Completed / total'), state: card.querySelector('.transfer-progress-state').innerText.trim() }`)

test('a 200 MiB upload in 16 MiB chunks moves the progress view until the batch is verified', async () => {
  const s = state.s
  const { phone } = pairedWith
  assert.ok(phone, 'paired in the test before')
  const photos = [1, 2, 3].map((i) => phoneFile(`IMG_000${i}.JPG`, 'image/jpeg', MIB))
  const video = phoneFile('IMG_0004.MOV', 'video/quicktime', 200 * MIB - 3 * MIB)
  const files = [...photos, video]
  assert.equal(files.reduce((sum, f) => sum + f.bytes.length, 0), 200 * MIB)
  await until('the progress tab', () => present(s, '.topbar-tab[data-tab-id="progress"]'), 20000)
  await press(s, '.topbar-tab[data-tab-id="progress"]')
  await until('the progress card', () => reading(s))

  const upload = await phone.manifest(files)
  for (const photo of photos) {
    await phone.sendChunks(upload, photo)
    const done = await phone.finish(upload, photo)
    assert.equal(done.status, 200, JSON.stringify(done.body))
  }
  // The video in steps, each waited for in the view: the readings move while bytes come in.
  const seen = []
  for (const [from, upTo] of [[0, 4 * CHUNK], [4 * CHUNK, 8 * CHUNK]]) {
    const before = seen.at(-1)
    await phone.sendChunks(upload, video, from, upTo)
    const now = await until(`a new reading after ${upTo / MIB} MiB`, async () => {
      const r = await reading(s)
      return r && r.percent > 0 && r.percent < 100 && r.bytes !== before?.bytes && r.percent !== before?.percent && r
    }, 30000)
    seen.push(now)
    if (seen.length === 1) await shot(s, 'progress-during')
  }
  assert.ok(seen[1].percent > seen[0].percent, JSON.stringify(seen))
  for (const r of seen) assert.match(r.bytes, /^[\d.,]+ [KMG]?B \/ 200(\.0)? MB$/)  // 1024-based units
  await phone.sendChunks(upload, video, 8 * CHUNK)
  const done = await phone.finish(upload, video)
  assert.equal(done.status, 200, JSON.stringify(done.body))

  const end = await until('the completed batch', async () => {
    const r = await reading(s)
    return r?.percent === 100 && r.state === 'Current batch completed' && r
  }, 30000)
  assert.equal(end.items, '4 / 4')
  await until('every item verified', async () =>
    (await s.run('return document.querySelectorAll(".backup-space-transfer-item.status-verified").length')) === 4, 20000)
  await shot(s, 'progress-after')
  // The files were written whole into the space, under their year and month.
  const month = join(SPACES[TARGET].path, '2024', '05')
  assert.ok(existsSync(month), `${month} exists`)
  assert.equal(readdirSync(month).map((name) => statSync(join(month, name)).size).reduce((a, b) => a + b, 0), 200 * MIB)
})

test('the overview and the logs view after the upload', async () => {
  const s = state.s
  await press(s, '.topbar-tab[data-tab-id="overview"]')
  await until('the overview with the verified files', async () =>
    (await attribute(s, '[data-kestrova-overview-stat="verified-bytes"]', 'data-kestrova-value')) === String(200 * MIB), 20000)
  // The library summary behind the photo and video cards is read again once the poll sees the
  // new uploads.
  await until('the photo and video cards', async () => (await s.run(`
    const value = (id) => document.querySelector('[data-kestrova-overview-stat="' + id + '"]')?.querySelector('.overview-stat-value').innerText.trim()
    return [value('photos'), value('videos')].join()`)) === '3,1', 20000)
  await shot(s, 'overview-after')
  await press(s, '.topbar-tab[data-tab-id="logs"]')
  await until('the activity log', () => present(s, '.logs-activity-panel'), 20000)
  await until('log lines of the upload', async () => /res-img-0004-mov|IMG_0004\.MOV/.test(await text(s, ".logs-activity-panel")), 20000)
  await shot(s, 'logs-after')
})

test('in Simplified Chinese: the dialog of an unpaired space waiting, and the progress view', async () => {
  const s = state.s
  await s.run('localStorage.setItem("kestrova.languagePreference", "zh-Hans")')
  await opened(s)
  await settled(s)
  await until('the Chinese sidebar', async () => (await attribute(s, 'html', 'lang')) === 'zh-Hans' || /[\u4e00-\u9fff]/.test(await text(s, '.sidebar-spaces-title')))
  // The first space has no phone: its dialog waits for one.
  await press(s, '.backup-space-nav-row:nth-child(1) .backup-space-nav-info')
  await until('the pairing code', () => present(s, '.connection-dialog.is-pairing .connection-code-strip strong'), 20000)
  await until('the QR code', () => present(s, '.connection-dialog.is-pairing .qr-image'))
  assert.match(await text(s, '.connection-dialog'), /[\u4e00-\u9fff]/)
  await qrDrawn(s)
  await shot(s, 'dialog-waiting-zh-Hans')
  await press(s, '.connection-dialog-close')
  await until('the dialog to close', async () => !(await present(s, '.connection-dialog')))
  await press(s, `.backup-space-nav-row:nth-child(${TARGET + 1}) .backup-space-nav-item`)
  await settled(s)
  await until('the progress tab', () => present(s, '.topbar-tab[data-tab-id="progress"]'), 20000)
  await press(s, '.topbar-tab[data-tab-id="progress"]')
  await until('the completed batch', async () =>
    (await attribute(s, '.transfer-progress-head', 'aria-valuenow')) === '100', 20000)
  assert.match(await text(s, '.transfer-progress-state'), /[\u4e00-\u9fff]/)
  await shot(s, 'progress-zh-Hans')
})

await runTests('spaces window')
