// Every view of the real window at the two window sizes the style is drawn for, on a home with
// one backup space that a stand-in phone paired with and uploaded two photos to: the empty start,
// the overview, progress, photos, free space, logs, settings and the connection dialog. Each
// screenshot must not be blank, and no view may stick out of the window sideways.
//
//     tests/app/shell/with_display.sh node tests/app/shell/views_window.mjs build/bin/kestrova-desktop
import assert from 'node:assert/strict'
import { session, until, notBlank, test, state, runTests } from './webdriver_harness.mjs'
import { loadApp, startPairedSpace, spaceStatus, TWO_PHOTOS } from './paired_space.mjs'

const SIZES = [['large', 1440, 900], ['small', 860, 620]]

async function resize(s, width, height) {
  // At the screen's corner, so the screenshot (read from the X server) holds the whole window.
  await s.rect({ x: 0, y: 0, width, height })
  await until(`a ${width}×${height} page`, () => s.run('return innerWidth > 0 && Math.abs(outerWidth - arguments[0]) <= 2 && Math.abs(outerHeight - arguments[1]) <= 2', width, height))
}

// Nothing wider than the window, in the page or in the workspace's scrolling body.
async function assertNoSidewaysOverflow(s, what) {
  const widths = await s.run(`
    const body = document.querySelector('[data-workspace-body]')
    return { page: document.documentElement.scrollWidth, window: innerWidth,
      body: body ? body.scrollWidth : 0, bodyClient: body ? body.clientWidth : 0 }`)
  assert.ok(widths.page <= widths.window, `${what}: the page is ${widths.page} px wide in a ${widths.window} px window`)
  assert.ok(widths.body <= widths.bodyClient, `${what}: the workspace is ${widths.body} px wide in ${widths.bodyClient} px`)
}

async function shoot(s, name) {
  // No hover tooltip or focus ring of the click that opened the view.
  await s.run('document.activeElement?.blur?.(); document.querySelector("[data-workspace-body]")?.scrollTo?.(0, 0)')
  await assertNoSidewaysOverflow(s, name)
  notBlank(await s.screenshot(name))
}

const viewReady = (s, id) => until(`the ${id} view`, () => s.run(
  'const main = document.querySelector("main.desktop-app"); return main && main.dataset.presentationState !== "switching-space" && !!document.querySelector(arguments[0])',
  { progress: '.topbar-tab[data-tab-id="progress"].active, .topbar-tab[data-tab-id="progress"][aria-current]', photos: '.topbar-tab[data-tab-id="photos"].active, .topbar-tab[data-tab-id="photos"][aria-current]', freeSpace: '.topbar-tab[data-tab-id="freeSpace"].active, .topbar-tab[data-tab-id="freeSpace"][aria-current]', logs: '.topbar-tab[data-tab-id="logs"].active, .topbar-tab[data-tab-id="logs"][aria-current]', overview: '.topbar-tab[data-tab-id="overview"].active, .topbar-tab[data-tab-id="overview"][aria-current]', settings: '.velmora-settings-page' }[id]))

test('the empty start at both sizes', async () => {
  state.s = await session()
  const s = state.s
  await loadApp(s)
  await until('the empty state', () => s.run('return document.querySelector("main.desktop-app")?.dataset.presentationState === "no-backup-spaces"'))
  for (const [label, width, height] of SIZES) {
    await resize(s, width, height)
    await shoot(s, `views-empty-${label}`)
  }
  await s.end()
  state.s = null
})

test('every view of a paired space with two photos at both sizes', async () => {
  const { s, phone } = await startPairedSpace()
  await phone.upload(TWO_PHOTOS())
  await until('the two photos in the status', async () => (await spaceStatus(s))?.verified_resource_count === 2, 20000)
  await until('the views of a paired space', () => s.run('return !!document.querySelector(".topbar-tab[data-tab-id=\\"logs\\"]")'), 20000)

  for (const [label, width, height] of SIZES) {
    await resize(s, width, height)
    for (const id of ['overview', 'progress', 'photos', 'freeSpace', 'logs']) {
      await s.click(`.topbar-tab[data-tab-id="${id}"]`)
      await viewReady(s, id)
      if (id === 'overview') {
        // The figure cards count the receiver's library, not just the preview's sample.
        await until('the overview to count two photos', () => s.run('return document.querySelector("[data-kestrova-overview-stat=\\"photos\\"]")?.dataset.kestrovaValue === "2"'), 20000)
      }
      if (id === 'photos') {
        await until('the two photos in the library', () => s.run('return document.querySelectorAll(".photo-grid-thumb, .resource-row, [data-resource-id]").length >= 2'), 20000)
      }
      await shoot(s, `views-${id}-${label}`)
    }
    await s.click('.sidebar-primary-navigation [data-view-id="settings"]')
    await viewReady(s, 'settings')
    await shoot(s, `views-settings-${label}`)

    await s.click('.backup-space-nav-info')
    await until('the connection dialog', () => s.run('return !!document.querySelector(".connection-dialog")'))
    await shoot(s, `views-connection-dialog-${label}`)
    await s.click('.connection-dialog-close')
    await until('the dialog to close', () => s.run('return !document.querySelector(".connection-dialog")'))
  }
})

await runTests('views window')
