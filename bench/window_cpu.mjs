// The window at rest: the CPU the page's web process and the application take in each view while
// nobody touches anything, then with the window closed (hidden), and the same again with the
// desktop's animations switched off (reduced motion). Run through bench/window_cpu.
import { mkdirSync, readFileSync, readdirSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { driver, home, scratch, session, sleep, until, state } from '../tests/app/shell/webdriver_harness.mjs'
import { loadApp, settingsFile, spaceFolder, startPairedSpace, spaceStatus, TWO_PHOTOS } from '../tests/app/shell/paired_space.mjs'
import { phoneFile } from '../tests/support/stand_in_phone.mjs'

const SECONDS = Number(process.env.WINDOW_CPU_SECONDS ?? 20)
const ONLY = process.env.WINDOW_CPU_VIEWS?.split(',')
const TICKS = 100  // getconf CLK_TCK on Linux

function processes() {
  const all = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const close = stat.lastIndexOf(')')
      const fields = stat.slice(close + 2).split(' ')
      all.push({ pid: Number(name), comm: stat.slice(stat.indexOf('(') + 1, close), ppid: Number(fields[1]),
        ticks: Number(fields[11]) + Number(fields[12]) })
    } catch {}  // gone meanwhile
  }
  return all
}

// The CPU ticks of the driver's descendants by process: the application and its web process.
function ticksOfApplication() {
  const all = processes()
  const under = new Set([driver.pid])
  for (let grew = true; grew;) {
    grew = false
    for (const p of all) if (!under.has(p.pid) && under.has(p.ppid)) { under.add(p.pid); grew = true }
  }
  const kind = (comm) => comm.startsWith('WebKitWebProces') ? 'web' : comm.startsWith('kestrova-deskto') ? 'app' : null
  return new Map(all.filter((p) => under.has(p.pid) && kind(p.comm)).map((p) => [p.pid, { kind: kind(p.comm), ticks: p.ticks }]))
}

// What each kind of process took between two samples (a process gone meanwhile is not counted).
function spent(before, after, kind) {
  let ticks = 0
  for (const [pid, p] of after) if (p.kind === kind) ticks += p.ticks - (before.get(pid)?.ticks ?? 0)
  return ticks
}

// The web process's threads by name, for WINDOW_CPU_DEBUG.
function threadTicks() {
  const web = processes().filter((p) => p.comm.startsWith('WebKitWebProces')).map((p) => p.pid)
  const byName = {}
  for (const pid of web) {
    for (const task of readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${task}/stat`, 'utf8')
        const close = stat.lastIndexOf(')')
        const fields = stat.slice(close + 2).split(' ')
        const name = stat.slice(stat.indexOf('(') + 1, close)
        byName[name] = (byName[name] ?? 0) + Number(fields[11]) + Number(fields[12])
      } catch {}
    }
  }
  return byName
}

// A phone on Wi-Fi sending a batch: one 1 MiB photo every half second for the whole measurement
// (and the settling before it), so the progress view moves with every poll.
async function pacedUpload(phone, seconds) {
  const files = Array.from({ length: Math.ceil(2 * (seconds + 4)) }, (_, i) => phoneFile(`IMG_${5000 + i}.JPG`, 'image/jpeg', 1024 * 1024))
  const upload = await phone.manifest(files)
  for (const entry of files) {
    const sent = Date.now()
    await phone.sendChunks(upload, entry)
    await phone.ok(phone.finish(upload, entry), `finish ${entry.filename}`)
    await sleep(Math.max(0, 500 - (Date.now() - sent)))
  }
}

// A view is not at rest in its first seconds: the engine lays out and paints the new view, decodes
// its images and settles its first polls over about six seconds after the switch (seen in 2 s
// slices of the web process's CPU), so the measurement starts after eight.
const SETTLE_MS = 8000

async function atRest() {
  await sleep(SETTLE_MS)
  const before = ticksOfApplication()
  const threadsBefore = process.env.WINDOW_CPU_DEBUG ? threadTicks() : null
  await sleep(SECONDS * 1000)
  const after = ticksOfApplication()
  if (threadsBefore) {
    const threadsAfter = threadTicks()
    const busy = Object.entries(threadsAfter).map(([name, t]) => [name, t - (threadsBefore[name] ?? 0)]).filter(([, t]) => t > 0)
    process.stderr.write(`threads (ticks): ${JSON.stringify(busy)}\n`)
  }
  const percent = (key) => (100 * spent(before, after, key)) / (TICKS * SECONDS)
  return { web: percent('web'), app: percent('app') }
}

const tab = (s, id) => until(`the ${id} view`, async () => {
  await s.run('document.querySelector(arguments[0])?.click()', `.topbar-tab[data-tab-id="${id}"]`)
  return s.run('return !!document.querySelector(arguments[0])', `.topbar-tab[data-tab-id="${id}"].active, .topbar-tab[data-tab-id="${id}"][aria-current]`)
}, 20000)

// Each view: how to reach it from the one before, in this order.
const VIEWS = [
  ['overview online', (s) => tab(s, 'overview')],
  ['connection dialog', async (s) => {
    await s.run('document.querySelector(".backup-space-nav-info").click()')
    await until('the connection dialog', () => s.run('return !!document.querySelector(".connection-dialog")'))
  }],
  ['progress after upload', async (s) => {
    await s.run('document.querySelector(".connection-dialog-close").click()')
    await until('the dialog to close', () => s.run('return !document.querySelector(".connection-dialog")'))
    await tab(s, 'progress')
  }],
  // Not at rest: measured while the phone sends (see `measure` below).
  ['progress during upload', async () => {}],
  ['photos', (s) => tab(s, 'photos')],
  ['free space', (s) => tab(s, 'freeSpace')],
  ['logs', (s) => tab(s, 'logs')],
  ['settings', async (s) => {
    await s.run('document.querySelector(".sidebar-primary-navigation [data-view-id=\\"settings\\"]").click()')
    await until('the settings', () => s.run('return !!document.querySelector(".velmora-settings-page")'))
  }],
  // The backup folder renamed away: the blocking issue dialog of a missing folder.
  ['issue dialog', async (s) => {
    renameSync(spaceFolder, `${spaceFolder}.moved`)
    await until('the issue dialog', () => s.run('return !!document.querySelector(".kestrova-issue-dialog")'), 30000)
  }],
  ['hidden', async (s) => {
    if (readdirSync(join(spaceFolder, '..')).includes(`${spaceFolder.split('/').pop()}.moved`)) {
      renameSync(`${spaceFolder}.moved`, spaceFolder)
      await until('the issue dialog to go', () => s.run('return !document.querySelector(".kestrova-issue-dialog")'), 30000).catch(() => {})
    }
    await tab(s, 'overview').catch(() => {})
    await s.run('document.querySelector(".desktop-window-action.close").click()')
    // Without a tray the first close explains itself in a sheet: its Hide window.
    await until('the page hidden', () => s.run(`document.querySelector('[aria-labelledby="closed-without-tray-title"] button.secondary')?.click()
      return document.hidden`), 10000)
  }],
]
const wanted = (name) => !ONLY || ONLY.includes(name)

function taken(figures, name, figure) {
  figures.set(name, figure)
  process.stderr.write(`${name}: web ${figure.web.toFixed(1)} %, app ${figure.app.toFixed(1)} %\n`)
}

async function measureAll() {
  const figures = new Map()
  // Each pass starts from a home without a space, and pairs and uploads afresh.
  for (const folder of [spaceFolder, join(settingsFile, '../..')]) rmSync(folder, { recursive: true, force: true })
  if (wanted('empty state')) {
    state.s = await session()
    await loadApp(state.s)
    await until('the empty state', () => state.s.run('return document.querySelector("main.desktop-app")?.dataset.presentationState === "no-backup-spaces"'))
    taken(figures, 'empty state', await atRest())
    await state.s.end()
    state.s = null
  }
  const { s, phone } = await startPairedSpace()
  if (wanted('overview waiting')) {
    // The phone just paired may count as recently seen: then there is no waiting route to measure.
    const waiting = await until('the waiting route', () => s.run('return !!document.querySelector(".velmora-awaiting-hero:not([hidden]) .velmora-awaiting-route")'), 20000).catch(() => false)
    if (waiting) taken(figures, 'overview waiting', await atRest())
    else process.stderr.write('overview waiting: the overview showed no waiting route\n')
  }
  await phone.upload(TWO_PHOTOS())
  await until('the two photos in the status', async () => (await spaceStatus(s))?.verified_resource_count === 2, 20000)
  await until('the views of a paired space', () => s.run('return !!document.querySelector(".topbar-tab[data-tab-id=\\"logs\\"]")'), 20000)
  for (const [name, reach] of VIEWS) {
    await reach(s)
    if (!wanted(name)) continue
    // What runs in the view: the running animations and whether the page sees reduced motion.
    if (process.env.WINDOW_CPU_DEBUG) {
      process.stderr.write(`${name}: ${JSON.stringify(await s.run(`return { reduced: matchMedia('(prefers-reduced-motion: reduce)').matches,
        focused: document.hasFocus(), paused: document.documentElement.className,
        running: document.getAnimations().map((a) => [a.animationName ?? a.transitionProperty, a.effect?.target?.className, a.effect?.pseudoElement, a.playState]) }`))}\n`)
    }
    if (name === 'progress during upload') {
      const sending = pacedUpload(phone, SECONDS)
      taken(figures, name, await atRest())
      await sending
    } else {
      taken(figures, name, await atRest())
    }
  }
  await s.end()
  state.s = null
  return figures
}

// The desktop's animation setting, as GTK reads it at start; WebKit reports it to the page as
// prefers-reduced-motion.
function desktopAnimations(on) {
  const folder = join(home, '.config/gtk-3.0')
  mkdirSync(folder, { recursive: true })
  writeFileSync(join(folder, 'settings.ini'), `[Settings]\ngtk-enable-animations=${on ? 1 : 0}\n`)
}

let failed = false
try {
  desktopAnimations(true)
  const normal = await measureAll()
  desktopAnimations(false)
  const reduced = await measureAll()
  const pad = (text, n) => String(text).padEnd(n)
  console.log(`${pad('view', 24)}| web %  | app %  | reduced-motion web %`)
  let worst = { ratio: 0, view: '' }
  for (const [view, { web, app }] of normal) {
    const still = reduced.get(view)?.web
    console.log(`${pad(view, 24)}| ${pad(web.toFixed(1), 7)}| ${pad(app.toFixed(1), 7)}| ${still === undefined ? '-' : still.toFixed(1)}`)
    // Figures below a tenth of a percent are noise, not a ratio.
    const ratio = web / Math.max(still ?? web, 0.1)
    if (ratio > worst.ratio) worst = { ratio, view }
  }
  console.log(`worst ratio to reduced motion: ${worst.ratio.toFixed(1)}× (${worst.view}); ${SECONDS} s at rest per view`)
} catch (error) {
  failed = true
  console.error(String(error?.stack ?? error))
} finally {
  if (state.s) await state.s.end().catch(() => {})
  driver.kill()
  await sleep(500)
  rmSync(scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 })
}
process.exit(failed ? 1 : 0)
