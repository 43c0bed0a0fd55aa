// The whole application under WebKitWebDriver in a virtual display: the built front end in the
// real window, the bridge into the command table, the GTK dialogs the commands show, the frame
// and navigation rules, the page's policy, video playback through the loopback server, closing
// to the background, a second launch, and the window placement written and restored.
//
//     tests/app/shell/with_display.sh node tests/app/shell/shell_webdriver.mjs build/bin/kestrova-desktop
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import {
  RESULTS, scratch, home, sleep, until, session, invoke, windowInfo, visible, hidden, notBlank, secondLaunch, test, state, APP, runTests, applicationOutput,
} from './webdriver_harness.mjs'

const hasRenderNode = () => readdirSync('/dev/dri').some((name) => name.startsWith('renderD'))
const placementFile = join(home, 'Pictures/Kestrova Library/settings/desktop-window.json')

test('the built front end loads in the real window, and start-up reveals it', async () => {
  state.s = await session()
  const s = state.s
  await s.go(APP)
  await until('the shell frame', () => s.run('return !!document.querySelector(".desktop-shell-frame")'))
  assert.deepEqual(await s.run('return [document.title, location.origin, !!document.querySelector("script[src^=\\"/assets/index-\\"]")]'),
    ['Kestrova Desktop', 'kestrova-app://app', true])
  // The page asks for the reveal after its first frame; the window is then mapped.
  await until('the window to be shown', visible)
  assert.equal(await s.run('return document.querySelector(".desktop-titlebar-title").innerText'), 'Kestrova · Backup Spaces')
  // Where GL is software only (no render node) the page is drawn without composited layers, and
  // its stylesheet is told so: such a view paints no backdrop filter.
  const softwareGL = !existsSync('/dev/dri') || !hasRenderNode() || ['1', 'true', 'yes', 'y'].includes(process.env.LIBGL_ALWAYS_SOFTWARE ?? '')
  assert.equal(await s.run('return document.documentElement.classList.contains("without-backdrop-blur")'), softwareGL)
})

test('commands round-trip through the real bridge', async () => {
  const s = state.s
  const name = await invoke(s, 'desktop_name')
  assert.equal(name.ok, true)
  assert.equal(name.value, 'Kestrova Desktop')
  const settings = await invoke(s, 'desktop_settings')
  assert.equal(settings.ok, true, settings.error)
  assert.equal(settings.value.backup_root, join(home, 'Pictures/Kestrova Library'))
  assert.equal(settings.value.backup_root_confirmed, false)
  // The command table's own answers: a record, and a rejection naming the key.
  const status = await invoke(s, 'desktop_status')
  assert.equal(status.ok, true, status.error)
  assert.deepEqual([status.value.desktop_name, status.value.receiver_state, status.value.cache_state],
    ['Kestrova Desktop', 'Choose backup directory', 'live'])
  // A record reaches the page with its keys in their declared order; read in the page, as the
  // driver's own transport of an object does not keep its key order.
  const statusKeys = await s.wait(`
    const done = arguments[arguments.length - 1]
    const id = 'keys-' + Math.random()
    document.addEventListener('kestrova:reply', function onReply(event) {
      const message = JSON.parse(event.detail)
      if (message.id !== id) return
      document.removeEventListener('kestrova:reply', onReply)
      done(Object.keys(message.value ?? {}))
    })
    document.dispatchEvent(new CustomEvent('kestrova:invoke',
      { cancelable: true, detail: JSON.stringify({ id, cmd: 'desktop_status', args: {} }) }))`)
  assert.deepEqual(statusKeys, ['desktop_name', 'backup_root', 'receiver_state', 'receiver_url', 'pairing_code',
    'verified_resources', 'verified_bytes', 'paired_devices', 'last_upload_at', 'cache_state', 'cached_at'])
  const invitation = await invoke(s, 'set_backup_space_pairing_invitation', { spaceId: 'none' })
  assert.deepEqual([invitation.ok, invitation.error], [false,
    'invalid args `active` for command `set_backup_space_pairing_invitation`: command set_backup_space_pairing_invitation missing required key active'])
  const unknown = await invoke(s, 'Desktop_Name')
  assert.deepEqual([unknown.ok, unknown.error], [false, 'command Desktop_Name not found'])
  const reveal = await invoke(s, 'reveal_main_window')
  assert.deepEqual([reveal.ok, reveal.value], [true, null])
  const theme = await invoke(s, 'window_set_theme', { theme: 'light' })
  assert.deepEqual([theme.ok, theme.value], [true, null])
})

// The GTK dialog titled `title` once it shows, given the keyboard focus (the virtual display has
// no window manager to do it), then `keys` typed into it as a user would.
async function answerDialog(title, ...keys) {
  const id = await until(`the dialog "${title}"`, () =>
    spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).stdout.toString().trim().split('\n')[0])
  await sleep(500)  // the chooser settles its own focus first
  execFileSync('xdotool', ['windowfocus', '--sync', id])
  for (const key of keys) {
    execFileSync('xdotool', key.type ? ['type', '--delay', '20', key.type] : ['key', key])
    await sleep(200)
  }
}

test('the commands that show the folder chooser and the save dialog get the GTK ones', async () => {
  const s = state.s
  const chose = invoke(s, 'choose_backup_directory', { title: 'Choose a test folder' })
  await answerDialog('Choose a test folder', 'Escape')
  assert.deepEqual([(await chose).ok, (await chose).value], [true, null], 'a cancelled chooser chooses nothing')

  // A backup space whose logs are exported into a file the user names in the save dialog.
  const space = join(scratch, 'Space One')
  const logs = join(space, '.kestrova/logs')
  mkdirSync(logs, { recursive: true })
  writeFileSync(join(logs, 'receiver.log'), '2026-01-02T03:04:05Z INFO receiver started\n')
  const settingsFile = join(home, 'Pictures/Kestrova Library/settings/desktop-settings.json')
  mkdirSync(join(settingsFile, '..'), { recursive: true })
  writeFileSync(settingsFile, JSON.stringify({ backup_spaces: [{ id: 'space-one', name: 'One', path: space }] }))
  try {
    const target = join(scratch, 'exported.txt')
    const exported = invoke(s, 'export_backup_space_logs', { spaceId: 'space-one' })
    // The name field holds the proposed name with its stem selected: all of it is replaced by
    // the path typed.
    await answerDialog('Export Kestrova Logs', 'ctrl+a', { type: target }, 'Return')
    const answer = await exported
    assert.equal(answer.ok, true, answer.error)
    assert.equal(answer.value.path, target)
    assert.equal(answer.value.space_id, 'space-one')
    assert.match(readFileSync(target, 'utf8'), /receiver started/)
  } finally {
    rmSync(settingsFile, { force: true })
  }
})

test('no frame but the top one, and no page of another origin, reaches the bridge', async () => {
  const s = state.s
  const frames = await s.wait(`
    const done = arguments[arguments.length - 1]
    const make = (src) => new Promise((resolve) => {
      const frame = document.createElement('iframe')
      frame.src = src
      frame.onload = () => resolve(frame)
      setTimeout(() => resolve(frame), 2000)
      document.body.appendChild(frame)
    })
    const probe = (frame) => {
      let doc
      try { doc = frame.contentDocument } catch { return 'unreachable' }
      if (!doc) return 'unreachable'
      const taken = !doc.dispatchEvent(new CustomEvent('kestrova:invoke', { cancelable: true, detail: '{"probe":true}' }))
      return (taken ? 'bridge' : 'no bridge') + ' at ' + frame.contentWindow.location.href
    }
    Promise.all([make('/index.html?frame'), make('kestrova-app://other/index.html'), make('https://example.invalid/')])
      .then((made) => { done({ probes: made.map(probe), mainWorld: typeof window.webkit }); made.forEach((f) => f.remove()) })`)
  assert.equal(frames.probes[0], 'no bridge at kestrova-app://app/index.html?frame')
  for (const foreign of frames.probes.slice(1)) assert.match(foreign, /^(unreachable|no bridge at about:blank)$/)
  assert.equal(frames.mainWorld, 'undefined', 'the page world has no message handler')
  // The main frame may not leave the app origin either.
  await s.run('location.href = "https://example.invalid/"')
  await sleep(1000)
  assert.equal(await s.run('return location.href'), APP)
})

test('every message on the bridge gets exactly one reply, a refusal when it is malformed', async () => {
  const s = state.s
  // Each detail is sent as it stands (the last one nests its arguments 200,000 deep); the run
  // waits for one reply per message, and then a second longer for any extra one.
  const replies = await s.wait(`
    const [details, done] = arguments
    const deep = '{"cmd":"desktop_name","id":"deep","args":' + '{"a":'.repeat(200000) + '1' + '}'.repeat(200000) + '}'
    const seen = []
    let timer
    const finish = () => { document.removeEventListener('kestrova:reply', onReply); done(seen) }
    const onReply = (event) => {
      seen.push(JSON.parse(event.detail))
      if (seen.length === details.length + 1) { clearTimeout(timer); setTimeout(finish, 1000) }
    }
    document.addEventListener('kestrova:reply', onReply)
    for (const detail of [...details, deep]) {
      document.dispatchEvent(new CustomEvent('kestrova:invoke', { cancelable: true, detail }))
    }
    timer = setTimeout(finish, 20000)`,
  ['not json', 'null', '[]', '{"id":"nul","cmd":"desktop_name\\u0000x"}', '{"id":"ok","cmd":"desktop_name"}'])
  assert.equal(replies.length, 6, JSON.stringify(replies).slice(0, 2000))
  assert.deepEqual(replies.filter((reply) => reply.ok).map((reply) => [reply.id, reply.value]), [['ok', 'Kestrova Desktop']])
  // Refusals the page's side makes come at once, those of the native side later: order aside.
  const byText = (a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b))
  assert.deepEqual(replies.filter((reply) => !reply.ok).map((reply) => [reply.id, reply.error]).sort(byText), [
    [null, 'invoke refused: the message is not JSON'],
    [null, 'invoke refused: the message names no command'],
    [null, 'invoke refused: the message names no command'],
    ['nul', 'invoke refused: the command name holds a character that is not printable ASCII'],
    [null, 'invoke refused: the message nests deeper than 128 levels'],
  ].sort(byText))
})

test('the main frame cannot leave the app for a blank page', async () => {
  const s = state.s
  await s.run('location.href = "about:blank"')
  await sleep(1000)
  assert.equal(await s.run('return location.href'), APP)
  assert.equal((await invoke(s, 'desktop_name')).value, 'Kestrova Desktop')
})

test('every HTML answer carries a fresh style nonce; unknown paths get the start page', async () => {
  const s = state.s
  const seen = await s.wait(`
    const done = arguments[arguments.length - 1]
    const css = document.querySelector('link[rel=stylesheet]').getAttribute('href')
    Promise.all(['/', '/settings', '/index.html', css].map((path) => fetch(path).then(async (r) =>
      ({ path, policy: r.headers.get('content-security-policy'), body: await r.text() })))).then(done)`)
  const nonces = seen.slice(0, 3).map(({ path, policy, body }) => {
    const nonce = policy.match(/style-src 'self' 'unsafe-inline' 'nonce-([A-Za-z0-9_-]{22})'/)?.[1]
    assert.ok(nonce, `${path}: ${policy}`)
    assert.ok(body.includes(`<style nonce="${nonce}">`), `${path}: the page carries the header's nonce`)
    assert.ok(body.includes('<div id="app">'), `${path} is the start page`)
    assert.match(policy, /^default-src 'self'; script-src 'self'; .*media-src 'self' http:\/\/127\.0\.0\.1:\d+$/)
    return nonce
  })
  assert.equal(new Set(nonces).size, 3)
  assert.equal(seen[3].policy, null, 'other files carry no policy')
  assert.ok(!seen[3].body.includes('<div id="app">'))
})

test('an admitted video plays and seeks through the loopback server; other paths are refused', async () => {
  const s = state.s
  // Ten seconds of H.264 in a QuickTime file, as a phone records them.
  const clip = join(scratch, 'IMG 0001.MOV')
  execFileSync('gst-launch-1.0', ['-q', 'videotestsrc', 'num-buffers=300', '!',
    'video/x-raw,width=320,height=240,framerate=30/1', '!', 'x264enc', '!', 'video/x-h264,profile=main', '!', 'qtmux',
    '!', 'filesink', `location=${clip}`])
  writeFileSync(join(scratch, 'secret.mp4'), 'not for the page')
  const admitted = await invoke(s, 'test_admit_video_file', { path: clip })
  assert.equal(admitted.ok, true, admitted.error)
  const url = admitted.value
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//)
  const played = await s.wait(`
    const [url, done] = arguments
    const video = document.createElement('video')
    video.muted = true
    video.onerror = () => done({ error: video.error && video.error.code })
    video.onloadedmetadata = () => { const duration = video.duration; video.onseeked = () => done({ duration, at: video.currentTime }); video.currentTime = 6 }
    setTimeout(() => done({ error: 'timeout' }), 20000)
    video.src = url
    document.body.appendChild(video)`, url)
  assert.equal(played.error, undefined, `video error ${played.error}`)
  assert.ok(Math.abs(played.duration - 10) < 0.5, `duration ${played.duration}`)
  assert.ok(Math.abs(played.at - 6) < 0.5, `seeked to ${played.at}`)

  const size = statSync(clip).size
  const open = await fetch(url, { headers: { Range: 'bytes=100-' } })
  assert.equal(open.status, 206)
  assert.equal(open.headers.get('content-range'), `bytes 100-${size - 1}/${size}`)
  assert.equal((await open.arrayBuffer()).byteLength, size - 100)
  const [origin, token] = [new URL(url).origin, new URL(url).pathname.split('/')[1]]
  assert.equal((await fetch(`${origin}/${token}${join(scratch, 'secret.mp4')}`)).status, 403, 'a file that was not admitted')
  assert.equal((await fetch(`${origin}/${token}/etc/passwd`)).status, 403, 'a system file')
  assert.equal((await fetch(url.replace(token, '0'.repeat(32)))).status, 404, 'another token')
})

test('the window keeps its minimum size, is moved and resized, and its placement is written', async () => {
  const s = state.s
  await s.rect({ width: 500, height: 400 })
  await until('the resize', () => windowInfo()?.width !== 1120)
  const smallest = windowInfo()
  assert.deepEqual([smallest.width, smallest.height], [860, 620])
  await s.rect({ x: 120, y: 90, width: 1000, height: 700 })
  await until('the placement file', () => existsSync(placementFile) &&
    JSON.parse(readFileSync(placementFile, 'utf8')).offset.x === 120)
  const placement = JSON.parse(readFileSync(placementFile, 'utf8'))
  assert.deepEqual({ offset: placement.offset, size: placement.size, maximized: placement.maximized },
    { offset: { x: 120, y: 90 }, size: { width: 1000, height: 700 }, maximized: false })
  state.window = notBlank(await s.screenshot('window'))
  execFileSync('import', ['-window', 'root', join(RESULTS, 'screen.png')])
  state.screen = notBlank(join(RESULTS, 'screen.png'))
})

test('the page\'s title bar moves the window, and its edges resize it', async () => {
  // A real pointer on the virtual display: press on the title bar, move, release.
  const before = windowInfo()
  const pointer = (...steps) => execFileSync('xdotool', steps.flat().map(String))
  pointer('mousemove', before.x + 300, before.y + 15, 'mousedown', 1)
  await sleep(300)
  pointer('mousemove', before.x + 320, before.y + 30)
  await sleep(200)
  pointer('mousemove', before.x + 360, before.y + 55)
  await sleep(200)
  pointer('mouseup', 1)
  const moved = await until('the move', () => {
    const now = windowInfo()
    return now.x !== before.x && now
  })
  assert.deepEqual([moved.x - before.x, moved.y - before.y, moved.width], [60, 40, before.width])
  // The bottom-right corner, just inside the window.
  const corner = [moved.x + moved.width - 2, moved.y + moved.height - 2]
  pointer('mousemove', ...corner)
  await sleep(200)
  pointer('mousedown', 1)
  await sleep(200)
  pointer('mousemove', corner[0] - 30, corner[1] - 20)
  await sleep(200)
  pointer('mousemove', corner[0] - 60, corner[1] - 40)
  await sleep(200)
  pointer('mouseup', 1)
  const resized = await until('the resize', () => {
    const now = windowInfo()
    return now.width !== moved.width && now
  })
  assert.deepEqual([resized.x, resized.y, resized.width, resized.height],
    [moved.x, moved.y, moved.width - 60, moved.height - 40])
  await until('the placement file', () => JSON.parse(readFileSync(placementFile, 'utf8')).size.width === resized.width)
})

test('closing hides the window; automatic reveals leave it hidden; a second launch shows it', async () => {
  const s = state.s
  const before = windowInfo()
  // The page's own close button, as a click on it runs.
  await s.run('document.querySelector(".desktop-window-action.close").click()')
  // Without a tray the first close explains itself first (quit_window.mjs shows it); its Hide
  // window answer hides.
  const sheet = '[aria-labelledby="closed-without-tray-title"] button.secondary'
  await until('the explanation of a close without a tray', () => s.run('return !!document.querySelector(arguments[0])', sheet))
  await s.run('document.querySelector(arguments[0]).click()', sheet)
  await until('the window to be hidden', hidden)
  assert.match(applicationOutput(), /\[Kestrova Desktop\] main window hidden; receivers remain available/)
  assert.deepEqual((await invoke(s, 'reveal_main_window')).ok, true)
  await sleep(500)
  assert.ok(hidden(), 'the page reveal leaves a closed window hidden')
  secondLaunch(['--background'])
  await sleep(1000)
  assert.ok(hidden(), 'a login launch does not bring the window forward')
  secondLaunch([])
  await until('the window to be shown', visible)
  const shown = windowInfo()
  assert.deepEqual([shown.x, shown.y, shown.width, shown.height], [before.x, before.y, before.width, before.height])
  await s.end()
  state.s = null
})

test('a login launch stays hidden and shows the restored placement when asked', async () => {
  // The display the window was saved on (as the last run wrote it), another frame on it.
  const { display } = JSON.parse(readFileSync(placementFile, 'utf8'))
  writeFileSync(placementFile, JSON.stringify({
    display, offset: { x: 300, y: 150 }, size: { width: 900, height: 640 }, maximized: false,
  }))
  const s = state.s = await session(['--background'])
  await s.go(APP)
  await until('the shell frame', () => s.run('return !!document.querySelector(".desktop-shell-frame")'))
  await sleep(4500)  // past the start-up reveal
  assert.ok(hidden(), 'launched at login: hidden through both reveals')
  secondLaunch([])
  await until('the window to be shown', visible)
  const shown = windowInfo()
  assert.deepEqual([shown.x, shown.y, shown.width, shown.height], [300, 150, 900, 640])
  await s.end()
  state.s = null
})

await runTests('app shell')
