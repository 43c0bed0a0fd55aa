// Quitting the real window with no tray host on the bus (as on a desktop without a
// status-notifier host): Ctrl+Q in the window, `kestrova-desktop --quit` from a shell and the
// window's Quit control each end the process within 5 s with the space's receiver port closed;
// `--quit` with nothing running says so and fails. Closing the window without a tray explains
// once how to get back and how to quit: in a sheet while no notification server answers, as a
// notification once one does.
//
//     tests/app/shell/with_display.sh node tests/app/shell/quit_window.mjs build/bin/kestrova-desktop
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, readFileSync } from 'node:fs'
import { connect } from 'node:net'
import { dirname, join } from 'node:path'
import {
  binary, env, until, session, invoke, visible, hidden, windowInfo, notBlank, secondLaunch, test, state, runTests,
} from './webdriver_harness.mjs'
import { loadApp, spaceStatus, writeOneSpaceSettings } from './paired_space.mjs'

// The application on the one space, its page loaded and its receiver listening: the session,
// the process id and the receiver's port.
async function started() {
  writeOneSpaceSettings()
  state.s = await session()
  await loadApp(state.s)
  await until('the window', visible, 20000)
  const { receiver_port: port } = await until('the space receiver', async () => {
    const found = await spaceStatus(state.s)
    return found?.receiver_running && found.receiver_port ? found : null
  }, 30000)
  const pid = Number(spawnSync('xdotool', ['getwindowpid', windowInfo().id]).stdout.toString().trim())
  assert.ok(pid > 0, 'the window names its process')
  assert.ok(await listening(port), `the receiver listens on ${port}`)
  return { s: state.s, pid, port }
}

const listening = (port) => new Promise((resolve) => {
  const socket = connect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true) })
  socket.on('error', () => resolve(false))
})

// Gone, or a zombie its parent (the driver) has not reaped yet.
function ended(pid) {
  const stat = `/proc/${pid}/stat`
  if (!existsSync(stat)) return true
  try { return readFileSync(stat, 'utf8').replace(/^.*\) /s, '').startsWith('Z') } catch { return true }
}

async function endsWithin5s({ pid, port }, what) {
  const from = Date.now()
  await until(`the process to end after ${what}`, () => ended(pid), 5000)
  assert.equal(await listening(port), false, `the receiver port ${port} is closed after ${what}`)
  console.log(`  ${what}: ended after ${Date.now() - from} ms`)
  // The session's browser is gone with the process.
  await state.s.end().catch(() => {})
  state.s = null
}

// A click as the page gets it: the driver's own click waits for frames a window that hides or
// ends never paints.
const press = (s, css) => s.run('document.querySelector(arguments[0]).click(); return true', css)

const quitLaunch = () => spawnSync(binary, ['--quit'], { env: { ...env, ASAN_OPTIONS: 'detect_leaks=0' }, timeout: 20000 })

test('Ctrl+Q in the window quits', async () => {
  const app = await started()
  const { id } = windowInfo()
  assert.equal(spawnSync('xdotool', ['windowfocus', '--sync', id]).status, 0)
  assert.equal(spawnSync('xdotool', ['key', '--clearmodifiers', 'ctrl+q']).status, 0)
  await endsWithin5s(app, 'Ctrl+Q')
})

test('kestrova-desktop --quit quits the running instance, and fails when none runs', async () => {
  const app = await started()
  const run = quitLaunch()
  assert.equal(run.status, 0, `--quit: ${run.stderr}`)
  await endsWithin5s(app, '--quit')
  const none = quitLaunch()
  assert.equal(none.status, 1)
  assert.match(none.stderr.toString(), /^\[Kestrova Desktop\] no running instance to quit$/m)
})

test('the window\'s Quit control quits', async () => {
  const app = await started()
  const label = await app.s.run('return document.querySelector(".sidebar-quit")?.getAttribute("aria-label")')
  assert.equal(label, 'Quit Kestrova')
  notBlank(await app.s.screenshot('quit-control'))
  // The process may end before the script's answer comes back.
  await press(app.s, '.sidebar-quit').catch(() => {})
  await endsWithin5s(app, 'the Quit control')
})

test('closing the window without a tray explains once how to get back and how to quit', async () => {
  const app = await started()
  const { s } = app
  const sheet = '[aria-labelledby="closed-without-tray-title"]'
  await press(s, '.desktop-window-action.close')
  await until('the explanation', () => s.run('return !!document.querySelector(arguments[0])', sheet))
  const text = await s.run('return document.querySelector(arguments[0]).innerText', sheet)
  assert.match(text, /the system tray is unavailable; launch Kestrova Desktop again to show the hidden window/)
  assert.match(text, /press Ctrl\+Q in the window.*kestrova-desktop --quit/s)
  assert.ok(visible(), 'the window stays while the explanation shows')
  notBlank(await s.screenshot('quit-closed-without-tray'))

  await press(s, `${sheet} button.secondary`)
  await until('the window to hide', hidden)
  assert.equal(ended(app.pid), false, 'hiding keeps the process')
  assert.ok(await listening(app.port), 'and its receiver')

  // Once per run: shown again and closed again, it hides at once.
  secondLaunch([])
  await until('the window again', visible)
  await press(s, '.desktop-window-action.close')
  await until('the window to hide again', hidden)
  secondLaunch([])
  await until('the window once more', visible)
  assert.equal(await s.run('return !!document.querySelector(arguments[0])', sheet), false, 'no second explanation')

  assert.equal(quitLaunch().status, 0)
  await endsWithin5s(app, '--quit of a hidden window')
})

test('closing the window without a tray, with a notification server, notifies and hides at once', async () => {
  const program = join(dirname(binary), 'kestrova-fake-notifications')
  assert.ok(existsSync(program), `the notification server is built beside the application (${program})`)
  const server = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'inherit'] })
  let said = ''
  server.stdout.on('data', (d) => { said += d })
  try {
    await until('the notification server', () => said.includes('ready'))
    const app = await started()
    await press(app.s, '.desktop-window-action.close')
    await until('the window to hide', hidden)
    await until('the notification', () => said.includes('notified'), 2000)
    assert.match(said, /notified Kestrova Desktop keeps running \| Close-to-background is active, but the system tray is unavailable; launch Kestrova Desktop again to show the hidden window\. To quit, press Ctrl\+Q/)
    secondLaunch([])
    await until('the window again', visible)
    assert.equal(await app.s.run('return !!document.querySelector("[aria-labelledby=\'closed-without-tray-title\']")'), false, 'no sheet besides')
    assert.equal(quitLaunch().status, 0)
    await endsWithin5s(app, '--quit')
  } finally {
    server.kill()
  }
})

await runTests('quit window')
