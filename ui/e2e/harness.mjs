// What every browser test file shares: Debian's chromium driven by playwright-core, the built front
// end served on loopback under the shell's content security policy, pages opened as the browser
// preview or with a fake bridge injected before the page's own scripts, and the test registry.
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { startServer } from './server.mjs'
import { installFakeBridge } from '../tests/support/fakeBridge.js'

export const RESULTS = fileURLToPath(new URL('../test-results/', import.meta.url))
mkdirSync(RESULTS, { recursive: true })
export const SIZES = { large: { width: 1440, height: 900 }, small: { width: 860, height: 620 } }

const executablePath = execFileSync('sh', ['-c', 'command -v chromium']).toString().trim()
export const browser = await chromium.launch({
  executablePath, headless: true,
  args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
})
export const { server, url } = await startServer()
export const failingChunk = await startServer({ refuse: (path) => /^\/assets\/App-.*\.js$/.test(path) })

// A page whose console is watched: every policy violation and page error fails the test.
// `clock`: a time (ms) at which the page's fake clock (page.clock) stands still from before the
// page loads; the test moves it on with page.clock.runFor. `userAgent`: the browser's own when
// not given.
export async function openPage({ size = SIZES.large, bridge = null, base = url, query = '', before = null, clock = null, userAgent } = {}) {
  const page = await browser.newPage({ viewport: size, userAgent })
  if (clock !== null) {
    await page.clock.install({ time: clock - 1000 })
    await page.clock.pauseAt(clock)
  }
  const problems = []
  page.on('console', (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`csp: ${message.text()}`)
  })
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`))
  if (before) await page.addInitScript(before)
  if (bridge) {
    await page.addInitScript({ content: `window.__bridge = (${installFakeBridge})(document, ${bridge});` })
  } else {
    // Records any native call the page would make without a shell listening.
    await page.addInitScript(() => {
      window.__invokes = []
      document.addEventListener('kestrova:invoke', (event) => {
        const message = JSON.parse(event.detail)
        if (!message.probe) window.__invokes.push(message.cmd)
      })
    })
  }
  await page.goto(base + query)
  return { page, problems }
}

export async function shot(page, name) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))
  await page.screenshot({ path: `${RESULTS}${name}.png` })
}

export const calls = (page) => page.evaluate(() => window.__bridge.calls.map((call) => call.cmd))

// The native side of the bridge, as JavaScript source for the init script.
// An authorized session reads the library next; these answers keep it empty, as JavaScript source
// for the init scripts' fake natives.
export const EMPTY_LIBRARY = `receiver_library_summary: () => ({ total_resources: 0, verified_resources: 0, verified_bytes: 0, resource_kinds: {}, background_scan: null }),
    receiver_library_resources: () => ({ items: [], has_more: false, next_cursor: null, next_offset: null, total: 0 }),
    receiver_cleanup_events: () => ({ events: [], total: 0 }),`

export const NATIVE = `(() => {
  const space = (id, name, path) => ({ id, name, path, created_at: '2024-05-01T10:00:00Z', updated_at: '2024-05-01T10:00:00Z' })
  const spaces = [space('s1', 'Family iPhone', '/home/alex/Pictures/Kestrova Family'), space('s2', 'Travel', '/media/alex/Backup/Kestrova Travel')]
  const settings = { backup_root: spaces[0].path, backup_root_confirmed: true, backup_spaces: spaces, launch_at_login: true,
    launch_at_login_configured: true, start_receiver_on_open: true, keep_receiver_available_from_tray: true, warn_before_sleep_interrupts: true,
    show_platform_permission_hints: true, transfer_parallelism: 6, retry_policy: 'balanced', bandwidth_policy: 'auto', archive_rule: 'yyyy-mm',
    hide_kestrova_metadata: true, diagnostics_retention_days: 1 }
  const status = (id) => ({ id, path_exists: true, path_is_directory: true, receiver_running: true, receiver_url: 'https://192.168.1.20:8765',
    receiver_port: 8765, device_count: 0, device_connected: false, receiver_log_lines: [], active_resources: [] })
  return {
    desktop_settings: () => settings,
    save_desktop_settings: ({ settings: next }) => next,
    backup_space_local_statuses: () => settings.backup_spaces.map((s) => status(s.id)),
    network_performance_diagnostics: () => ({}),
    check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: 'https://192.168.1.20:8765', port: 8765 }),
    authorize_backup_space_desktop: ({ spaceId }) => ({ backup_space_id: spaceId, base_url: 'https://192.168.1.20:8765', client_device_id: 'desktop-ui' }),
    receiver_devices: () => ({ devices: [] }),
    ${EMPTY_LIBRARY}
    window_minimize: () => null, window_toggle_maximize: () => null, window_close: () => null, window_start_dragging: () => null,
  }
})()`

export const tests = []
export const test = (name, body) => tests.push({ name, body })
