// What every real-window test file shares: the application under WebKitWebDriver in the virtual
// display of with_display.sh, on a scratch home of its own; sessions that load the front end and
// speak its bridge protocol; the X window as the display sees it; screenshots (in
// test-results/app-shell/ of the working folder, the build folder under ctest) checked not to be
// blank; and the test runner, which keeps the scratch folder and the application's output when a
// test fails.
//
//     tests/app/shell/with_display.sh node tests/app/shell/FILE.mjs build/bin/kestrova-desktop
//
// A file exits 77 (skipped) when this build does not allow automation or a tool is missing.
import { execFileSync, spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import assert from 'node:assert/strict'

export const binary = resolve(process.argv[2] ?? '')
export const skip = (why) => {
  console.log(`SKIPPED: ${why}`)
  process.exit(77)
}
export const which = (name) => spawnSync('sh', ['-c', `command -v ${name}`]).stdout.toString().trim()
if (!existsSync(binary)) skip(`no program at ${binary}`)
if (process.env.KESTROVA_WEBVIEW_AUTOMATION && process.env.KESTROVA_WEBVIEW_AUTOMATION !== '1') {
  skip('this build does not allow automation (configure with -DKESTROVA_WEBVIEW_AUTOMATION=ON)')
}
for (const [tool, pkg] of [['WebKitWebDriver', 'webkit2gtk-driver'], ['xwininfo', 'x11-utils'],
  ['import', 'imagemagick'], ['gst-launch-1.0', 'gstreamer1.0-tools'], ['xdotool', 'xdotool']]) {
  if (!which(tool)) skip(`${tool} is missing (package ${pkg}, see scripts/setup)`)
}
if (spawnSync('gst-inspect-1.0', ['x264enc']).status !== 0) {
  skip('the H.264 encoder for the test video is missing (package gstreamer1.0-plugins-ugly, see scripts/setup)')
}

export const RESULTS = resolve('test-results/app-shell')
mkdirSync(RESULTS, { recursive: true })
export const scratch = mkdtempSync(join(tmpdir(), 'kestrova-shell-'))
export const home = join(scratch, 'home')
mkdirSync(home)
export const env = {
  ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share'), XDG_CONFIG_HOME: join(home, '.config'),
  XDG_CACHE_HOME: join(home, '.cache'), GSETTINGS_BACKEND: 'memory', NO_AT_BRIDGE: '1',
}
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function until(what, probe, ms = 10000) {
  const end = Date.now() + ms
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

// Clicks `css` until `took` holds (each click given 2 s to show), scrolled to the middle of its
// scroller first as a user would: the driver's own scrolling may leave a control of an inner
// scroller at its clipped bottom edge. A control not there yet or not interactable is tried again.
export async function clickUntil(s, css, what, took, ms = 30000) {
  await until(what, async () => {
    await s.run('document.querySelector(arguments[0])?.scrollIntoView({ block: "center" })', css)
    try { await s.click(css) } catch (error) { if (!/not interactable|no such element/.test(String(error))) throw error }
    return until(`${what} (after the click)`, took, 2000).catch(() => false)
  }, ms)
}

// --- the driver ---------------------------------------------------------------------------
export const port = 4400 + (process.pid % 500)
export const driverLog = join(scratch, 'driver.log')
export const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let appOutput = ''
driver.stdout.on('data', (d) => { appOutput += d })
driver.stderr.on('data', (d) => { appOutput += d })
// What the driver and the applications it started wrote so far.
export const applicationOutput = () => appOutput
export const base = `http://127.0.0.1:${port}`

export async function wd(method, path, body, at = base) {
  const response = await fetch(at + path, {
    method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  })
  const json = await response.json()
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${JSON.stringify(json.value)}`)
  return json.value
}
await until('the driver', () => fetch(base + '/status').then((r) => r.ok, () => false))

// `program` starts another build of the application (or the same one through another path);
// `at` is another driver's address (one attached to a running application with --target).
export async function session(args = [], { program = binary, at = base } = {}) {
  const call = (method, path, body) => wd(method, path, body, at)
  const created = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args } } },
  })
  const id = created.sessionId
  // On a loaded machine WebKitWebDriver now and then loses a script's result ("Could not parse
  // script result") although the script ran, or before it ran. Each script therefore leaves its
  // result in the page under a number of its own; after such a loss the harness reads it back
  // (the script ran) or runs the script again (it did not), so no script's effect is doubled.
  let scripts = 0
  const lost = (error) => /Could not parse script result/.test(String(error))
  const keep = (n) => `window.__kestrovaScript = { n: ${n}, value: __value }`
  const kept = (n) => `const k = window.__kestrovaScript; return k && k.n === ${n} ? [true, k.value ?? null] : [false]`
  async function recovered(n, again, { waitForIt = false } = {}) {
    const end = Date.now() + (waitForIt ? 10000 : 0)
    for (let tries = 0; ; tries++) {
      await sleep(200)
      let found
      try { found = await call('POST', `/session/${id}/execute/sync`, { script: kept(n), args: [] }) } catch (error) {
        if (lost(error) && tries < 10) continue
        throw error
      }
      if (found[0]) return found[1]
      if (Date.now() >= end) return again()
    }
  }
  async function script(kind, body, args) {
    const n = ++scripts
    const wrapped = kind === 'sync'
      ? `const __value = (function () { ${body} }).apply(null, arguments); ${keep(n)}; return __value`
      : `const __done = arguments[arguments.length - 1]; const __args = [...arguments];
         __args[__args.length - 1] = (__value) => { ${keep(n)}; __done(__value) };
         (function () { ${body} }).apply(null, __args)`
    const once = () => call('POST', `/session/${id}/execute/${kind}`, { script: wrapped, args })
    try { return await once() } catch (error) {
      if (!lost(error)) throw error
      process.stderr.write(`webdriver: the result of script ${n} was lost; recovering it\n`)
      // An async script may still be running: its result is waited for before it runs again.
      return recovered(n, once, { waitForIt: kind === 'async' })
    }
  }
  const s = {
    id,
    go: (url) => call('POST', `/session/${id}/url`, { url }),
    run: (body, ...args) => script('sync', body, args),
    // `script` gets its arguments and a `done` callback last.
    wait: (body, ...args) => script('async', body, args),
    find: async (css) => Object.values(await call('POST', `/session/${id}/element`, { using: 'css selector', value: css }))[0],
    click: async (css) => call('POST', `/session/${id}/element/${await s.find(css)}/click`, {}),
    rect: (rect) => call('POST', `/session/${id}/window/rect`, rect),
    // The window as the display shows it, read from the X server: the driver's own snapshot of
    // a page drawn without composited layers now and then never answers.
    screenshot: async (name) => {
      await s.wait('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(done))')
      // The page has painted; the view draws that on the window right after.
      await sleep(150)
      const shown = windowInfo()
      assert.ok(shown?.mapped, `a screenshot (${name}) needs the window on screen`)
      const file = join(RESULTS, `${name}.png`)
      execFileSync('import', ['-window', shown.id, `png:${file}`])
      return file
    },
    end: () => call('DELETE', `/session/${id}`),
  }
  return s
}

// The page's own bridge protocol (ui/src/bridge.js), run inside the page.
export const INVOKE = `
  const [cmd, args, done] = arguments
  const id = 'test-' + Math.random()
  const onReply = (event) => {
    const message = JSON.parse(event.detail)
    if (message.id !== id) return
    document.removeEventListener('kestrova:reply', onReply)
    done(message)
  }
  document.addEventListener('kestrova:reply', onReply)
  const taken = !document.dispatchEvent(new CustomEvent('kestrova:invoke', { cancelable: true, detail: JSON.stringify({ id, cmd, args }) }))
  if (!taken) done({ ok: false, error: 'no bridge' })`
export const invoke = (s, cmd, args = {}) => s.wait(INVOKE, cmd, args)

// --- the X window, as the display sees it --------------------------------------------------
// The toplevel titled "Kestrova Desktop" (the toolkit's small leader window carries the
// application's name too: the largest one is the window).
export function windowInfo() {
  const tree = spawnSync('xwininfo', ['-root', '-tree']).stdout.toString()
  const found = [...tree.matchAll(/^\s*(0x[0-9a-f]+) "Kestrova Desktop": \(.*\)\s+(\d+)x(\d+)\+/gm)]
    .map((m) => ({ id: m[1], area: Number(m[2]) * Number(m[3]) }))
    .sort((a, b) => b.area - a.area)[0]
  if (!found) return null
  const out = spawnSync('xwininfo', ['-id', found.id]).stdout.toString()
  const number = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1])
  return {
    id: found.id, mapped: out.includes('IsViewable'), x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'),
    width: number('Width'), height: number('Height'),
  }
}
export const visible = () => windowInfo()?.mapped === true
// A window never shown has no X window yet.
export const hidden = () => windowInfo()?.mapped !== true

export function notBlank(file) {
  const colours = Number(execFileSync('convert', [file, '-format', '%k', 'info:']).toString())
  assert.ok(colours > 100, `${file} looks blank: ${colours} colours`)
  return colours
}

export function secondLaunch(args) {
  const run = spawnSync(binary, args, { env: { ...env, ASAN_OPTIONS: 'detect_leaks=0' }, timeout: 20000 })
  assert.equal(run.status, 0, `second launch ${args.join(' ')}: ${run.stderr}`)
}

// --- the runner ---------------------------------------------------------------------------
const tests = []
export const test = (name, body) => tests.push({ name, body })
// The open session of the test that runs; the runner ends it when the test fails.
export const state = {}
export const APP = 'kestrova-app://app/index.html'

// Runs the file's tests in order and exits with their outcome.
export async function runTests(label) {
  let passed = 0
  let failed = 0
  let lostToHang = false  // WebKitWebDriver deleted the session: the page's web process crashed or hung
  try {
    for (const { name, body } of tests) {
      try {
        await body()
        passed += 1
        console.log(`ok - ${name}`)
      } catch (error) {
        if (state.s) await state.s.end().catch(() => {})
        state.s = null
        failed += 1
        if (/session deleted because of page crash or hang/.test(String(error))) lostToHang = true
        console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split('\n').join('\n  ')}`)
      }
    }
  } finally {
    if (state.s) await state.s.end().catch(() => {})
    driver.kill()
    await new Promise((r) => (driver.exitCode !== null ? r() : driver.on('exit', r)))
    await sleep(500)  // the last application process finishes writing its caches
    writeFileSync(driverLog, appOutput)
    writeFileSync(join(RESULTS, 'application.log'), appOutput)
    if (failed === 0) {
      try { rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }) } catch {}
    }
    else console.log(`kept ${scratch} (application output in ${join(RESULTS, 'application.log')})`)
  }
  // Why the page went: the application logs the end of its web process.
  if (lostToHang) for (const line of appOutput.match(/^.*the web view's web process .*$/gm) ?? []) console.log(line)
  console.log(`${label}: ${passed} passed, ${failed} failed`)
  process.exit(failed === 0 ? 0 : lostToHang ? 75 : 1)
}
