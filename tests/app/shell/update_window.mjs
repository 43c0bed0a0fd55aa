// An application update in the real window: an installed 1.0.0 release under the account's home,
// a 1.0.1 release published with kestrova-release and served over https by a local server that
// the test builds trust, a Quit while the package's download stalls, a tampered package refused with its error, and Install and Restart
// switching `current` to the new release, whose process comes up in its window and reports 1.0.1,
// also when started afresh through `current`; then a signed 1.0.2 whose program ends at once,
// which is rolled back: `current` names 1.0.1 again and 1.0.1 comes back in its window.
//
//     tests/app/shell/with_display.sh node tests/app/shell/update_window.mjs build/bin/kestrova-desktop
// (under ctest; KESTROVA_UPDATE_TEST_DIR, _PORT and _BIN name the build's update test keys, the
// test builds' fixed port and their folder)
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs'
import { createServer } from 'node:https'
import { userInfo } from 'node:os'
import { join } from 'node:path'
import {
  session, until, clickUntil, notBlank, test, state, runTests, skip, scratch, env, APP, visible, windowInfo, invoke,
} from './webdriver_harness.mjs'
import { writeOneSpaceSettings, spaceStatus } from './paired_space.mjs'

const KEYS = process.env.KESTROVA_UPDATE_TEST_DIR
const PORT = Number(process.env.KESTROVA_UPDATE_TEST_PORT)
const BIN = process.env.KESTROVA_UPDATE_TEST_BIN
if (!KEYS || !PORT || !BIN) skip('run under ctest: the update test builds and keys are named by its environment')
for (const file of [join(KEYS, 'signing.pem'), join(BIN, 'kestrova-desktop-update-1.0.0'),
  join(BIN, 'kestrova-desktop-update-1.0.1'), join(BIN, 'kestrova-release')]) {
  if (!existsSync(file)) skip(`${file} is missing: build the whole tree first`)
}

// --- the installation, under the user database's home (where the install check looks) -------
const localFolder = join(userInfo().homedir, '.local')
mkdirSync(localFolder, { recursive: true })
const root = mkdtempSync(join(localFolder, 'kestrova-update-test-'))
const started = new Set()  // pids of the application processes running from `root`
process.on('exit', () => {
  for (const pid of started) try { process.kill(pid, 'SIGKILL') } catch {}
  rmSync(root, { recursive: true, force: true })
})
// A run cut short (ctest's time limit) leaves nothing in the home either.
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(1))
const releaseFolder = (folder, version) => {
  mkdirSync(join(folder, 'bin'), { recursive: true })
  copyFileSync(join(BIN, `kestrova-desktop-update-${version}`), join(folder, 'bin/kestrova-desktop'))
  copyFileSync(join(BIN, 'kestrova-thumbnail'), join(folder, 'bin/kestrova-thumbnail'))
  execFileSync('chmod', ['755', join(folder, 'bin/kestrova-desktop'), join(folder, 'bin/kestrova-thumbnail')])
}
releaseFolder(join(root, '1.0.0'), '1.0.0')
symlinkSync('1.0.0', join(root, 'current'))
const launcher = join(root, 'current/bin/kestrova-desktop')

// --- the release server --------------------------------------------------------------------
const served = join(scratch, 'served')
releaseFolder(join(scratch, 'release-1.0.1'), '1.0.1')
execFileSync(join(BIN, 'kestrova-release'), ['publish', '--key', join(KEYS, 'signing.pem'),
  '--folder', join(scratch, 'release-1.0.1'), '--version', '1.0.1', '--notes', 'Test release.',
  '--base-url', `https://127.0.0.1:${PORT}/updates/`, '--out', join(served, 'updates')])
const packageName = readdirSync(join(served, 'updates')).find((name) => name.endsWith('.tar.gz'))
const server = { tamper: false, hold: false, held: [], requests: [] }
const https = createServer({ key: readFileSync(join(KEYS, 'server.key')), cert: readFileSync(join(KEYS, 'server.pem')) },
  (request, response) => {
    server.requests.push(request.url)
    const file = join(served, decodeURIComponent(new URL(request.url, 'https://x').pathname))
    if (!file.startsWith(served + '/') || !existsSync(file)) {
      response.writeHead(404).end()
      return
    }
    // A download that stalls: the answer waits until the test lets it go.
    if (server.hold && file.endsWith('.tar.gz')) {
      server.held.push(response)
      return
    }
    const body = readFileSync(file)
    // One byte changed in the middle of the package: its signature no longer matches.
    if (server.tamper && file.endsWith('.tar.gz')) body[body.length >> 1] ^= 0x5a
    response.writeHead(200, { 'Content-Length': body.length }).end(body)
  })
await new Promise((resolve, reject) => {
  https.once('error', (error) => reject(new Error(`the release server cannot listen on 127.0.0.1:${PORT}: ${error.message}`)))
  https.listen(PORT, '127.0.0.1', resolve)
})
process.on('exit', () => https.close())

// --- the processes ---------------------------------------------------------------------------
const exeOf = (pid) => { try { return readlinkSync(`/proc/${pid}/exe`) } catch { return null } }
// The application processes whose executable lies in `root`, by their release folder.
function running() {
  const found = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    const exe = exeOf(name)
    if (exe?.startsWith(root + '/') && exe.endsWith('/bin/kestrova-desktop')) {
      found.push({ pid: Number(name), release: exe.slice(root.length + 1).split('/')[0] })
    }
  }
  found.forEach(({ pid }) => started.add(pid))
  return found
}
const alive = (pid) => {
  try { return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')) } catch { return false }
}

// --- the settings view -------------------------------------------------------------------------
const text = (s, css) => s.run(`return document.querySelector(${JSON.stringify(css)})?.innerText ?? null`)
const updateRow = (s) => text(s, '.velmora-update-row')

async function openUpdates(s) {
  await s.go(APP)
  await until('the shell frame', () => s.run('return !!document.querySelector(".desktop-shell-frame")'), 30000)
  await clickUntil(s, '.sidebar-primary-navigation [data-view-id="settings"]', 'the settings view',
    () => s.run('return !!document.querySelector(".velmora-update-row")'))
  await s.run('document.querySelector(".velmora-update-row").scrollIntoView({ block: "start" })')
}

const receiverRuns = (s, what) => until(what, async () => (await spaceStatus(s))?.receiver_running === true, 30000)

async function checkOffers(s, version) {
  await clickUntil(s, '.settings-check-update-button', `the offer of ${version}`,
    async () => (await updateRow(s))?.includes(`Version ${version} is ready to install.`))
}

async function checkOffersNothing(s) {
  await clickUntil(s, '.settings-check-update-button', 'the up-to-date answer',
    async () => (await updateRow(s))?.includes('Kestrova is up to date.'))
}

// A process the test's driver did not start (it replaced itself, or a restart's watcher became
// it): a second driver attaches to its automation server, which it opened on the address its
// environment names (read with retries: while a process execs, its environment reads empty).
async function withAttachedSession(pid, what, use) {
  const inspector = await until(`${what} to run under automation`, () => {
    try {
      return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))
    } catch { return null }
  }, 10000)
  const attachPort = 5000 + (process.pid % 500)
  const attached = spawn('WebKitWebDriver', [`--port=${attachPort}`, `--target=${inspector.split('=')[1]}`], { env, stdio: 'ignore' })
  try {
    const at = `http://127.0.0.1:${attachPort}`
    await until('the attached driver', () => fetch(at + '/status').then((r) => r.ok, () => false))
    const s = await until(`a session with ${what}`, () => session([], { program: launcher, at }).catch(() => null), 60000)
    try {
      await use(s)
    } finally {
      await s.end().catch(() => {})
    }
  } finally {
    // Gone before the next attach takes the same port.
    if (attached.exitCode === null && attached.signalCode === null) {
      await new Promise((resolve) => { attached.once('exit', resolve); attached.kill() })
    }
  }
}

// The installed release started through `current` with its settings view open: the session and
// the one application process.
async function startThroughCurrent(release) {
  writeOneSpaceSettings()
  state.s = await session([], { program: launcher })
  await openUpdates(state.s)
  const [app] = await until(`the ${release} process`, () => {
    const now = running().filter(({ pid }) => alive(pid))
    return now.length === 1 && now
  })
  assert.equal(app.release, release)
  return [state.s, app]
}

test('Quit during a stalled download ends the process within 5 s and switches nothing', async () => {
  const [s, app] = await startThroughCurrent('1.0.0')
  await checkOffers(s, '1.0.1')
  server.hold = true
  await clickUntil(s, '.settings-install-update-button', 'the download to start', () => server.held.length > 0)
  // The window's own Quit, as its title bar sends it.
  invoke(s, 'app_quit').catch(() => {})
  const from = Date.now()
  await until('the process to end after Quit', () => !alive(app.pid), 5000)
  console.log(`  Quit during the download: ended after ${Date.now() - from} ms`)
  server.hold = false
  for (const response of server.held.splice(0)) response.destroy()
  await s.end().catch(() => {})
  state.s = null
  assert.equal(readlinkSync(join(root, 'current')), '1.0.0')
  assert.deepEqual(readdirSync(root).sort(), ['1.0.0', 'current'])
})

test('the settings view offers the published release, refuses it tampered, and installs it', async () => {
  const [s, before] = await startThroughCurrent('1.0.0')
  assert.match(await updateRow(s), /Kestrova Desktop 1\.0\.0/)
  // The installation pauses the space's receiver; the restarted application must run it again.
  await receiverRuns(s, 'the space receiver')
  await checkOffers(s, '1.0.1')
  assert.match(await updateRow(s), /Release channel: Stable/)
  notBlank(await s.screenshot('update-offered'))

  // A package that does not match its signature is refused, and nothing is switched.
  server.tamper = true
  await clickUntil(s, '.settings-install-update-button', 'the refusal', async () => (await updateRow(s))?.includes('Update needs attention'))
  assert.match(await updateRow(s), /Kestrova could not verify or install this update\. Try again later\./)
  assert.ok(server.requests.some((url) => url.endsWith(packageName)), 'the package was fetched')
  assert.equal(readlinkSync(join(root, 'current')), '1.0.0')
  assert.deepEqual(readdirSync(root).sort(), ['1.0.0', 'current'])
  notBlank(await s.screenshot('update-tampered-refused'))

  // The refused offer is gone: it must be checked again, and then installs.
  server.tamper = false
  await checkOffers(s, '1.0.1')
  await clickUntil(s, '.settings-install-update-button', 'the installation to start',
    async () => !(await updateRow(s).catch(() => 'Installing update…'))?.includes('is ready to install'))
  await until('`current` to name the new release', () => readlinkSync(join(root, 'current')) === '1.0.1', 120000)
  // The process replaced itself with the new release's executable.
  await until('the process to run from the 1.0.1 folder', () => exeOf(before.pid) === join(root, '1.0.1/bin/kestrova-desktop'), 60000)
  // Beside it only the restart's watcher runs, forked from the 1.0.0 process before the exec,
  // until the new release's page confirms that it is up.
  const others = running().filter(({ pid }) => alive(pid) && pid !== before.pid)
  assert.ok(others.every(({ release }) => release === '1.0.0'), JSON.stringify(others))
  state.restarted = before.pid
  await s.end().catch(() => {})
  state.s = null
})

test('the restarted application comes up at 1.0.1 in its window', async () => {
  const pid = state.restarted
  assert.ok(pid, 'the installation above restarted the application')
  // The driver that started it lost it with the exec.
  await withAttachedSession(pid, 'the restarted application', async (s) => {
    await openUpdates(s)
    await until('the window to be shown', visible, 30000)
    assert.ok(windowInfo().width > 0)
    await until('the row to report 1.0.1', async () => /Kestrova Desktop 1\.0\.1/.test(await updateRow(s)))
    // The page is up: the watcher has stood down, and nothing was switched back.
    await until('the restart\'s watcher to stand down', () => running().filter(({ pid }) => alive(pid)).length === 1, 10000)
    assert.equal(readlinkSync(join(root, 'current')), '1.0.1')
    assert.equal(existsSync(join(root, '.rolled-back-update')), false)
    await checkOffersNothing(s)
    await receiverRuns(s, 'the space receiver to run again after the pause for the update')
    notBlank(await s.screenshot('update-restarted'))
  })
  // Stopped like any other run of it: the signal ends it cleanly.
  if (alive(pid)) process.kill(pid, 'SIGTERM')
  await until('the restarted process to end', () => !alive(pid), 30000)
})

test('a fresh start through `current` runs 1.0.1 and reports it', async () => {
  state.s = await session([], { program: launcher })
  const s = state.s
  await openUpdates(s)
  const [now] = await until('the new process', () => running().filter(({ pid }) => alive(pid)).length === 1 &&
    running().filter(({ pid }) => alive(pid)))
  assert.equal(now.release, '1.0.1')
  await until('the row to report 1.0.1', async () => /Kestrova Desktop 1\.0\.1/.test(await updateRow(s)))
  await checkOffersNothing(s)
  notBlank(await s.screenshot('update-fresh-start'))
  await s.end()
  state.s = null
  await until('the application to end with its session', () => !alive(now.pid), 30000)
})

test('a release that does not start is rolled back, and the previous one comes back in its window', async () => {
  // 1.0.2 is signed like any release, but its program ends at once.
  const broken = join(scratch, 'release-1.0.2')
  mkdirSync(join(broken, 'bin'), { recursive: true })
  writeFileSync(join(broken, 'bin/kestrova-desktop'), '#!/bin/sh\nexit 1\n', { mode: 0o755 })
  execFileSync(join(BIN, 'kestrova-release'), ['publish', '--key', join(KEYS, 'signing.pem'),
    '--folder', broken, '--version', '1.0.2', '--notes', 'Broken release.',
    '--base-url', `https://127.0.0.1:${PORT}/updates/`, '--out', join(served, 'updates')])
  const [s, before] = await startThroughCurrent('1.0.1')
  await checkOffers(s, '1.0.2')
  await clickUntil(s, '.settings-install-update-button', 'the installation to start',
    async () => !(await updateRow(s).catch(() => 'Installing update…'))?.includes('is ready to install'))
  // The restarted process ends at once; its watcher switches back and starts 1.0.1 again.
  await until('`current` to name 1.0.1 again', () => readlinkSync(join(root, 'current')) === '1.0.1' &&
    existsSync(join(root, '.rolled-back-update')), 120000)
  assert.deepEqual(JSON.parse(readFileSync(join(root, '.rolled-back-update'), 'utf8')), { version: '1.0.2', release: '1.0.2' })
  const [again] = await until('the 1.0.1 release to run again', () => {
    const now = running().filter(({ pid }) => alive(pid) && pid !== before.pid)
    return now.length === 1 && now
  }, 60000)
  assert.equal(again.release, '1.0.1')
  await s.end().catch(() => {})
  state.s = null

  await withAttachedSession(again.pid, 'the started release', async (back) => {
    await openUpdates(back)
    await until('the row to report 1.0.1', async () => /Kestrova Desktop 1\.0\.1/.test(await updateRow(back)))
    // The release that did not start is not offered again.
    await checkOffersNothing(back)
    notBlank(await back.screenshot('update-rolled-back'))
  })
  if (alive(again.pid)) process.kill(again.pid, 'SIGTERM')
  await until('the started release to end', () => !alive(again.pid), 30000)
})

await runTests('update window')
