// Every view of the browser preview, as the screenshot tests walk them: a name, the preview's
// query, an optional step that opens it, and how many screens of a long view to capture.
import assert from 'node:assert/strict'
import { openPage, shot } from './harness.mjs'

export async function ready(page) {
  await page.locator('.desktop-shell-frame').waitFor()
  await page.waitForFunction(() => document.querySelector('main.desktop-app').dataset.presentationState !== 'switching-space')
}

// Every view at both window sizes; long views also scrolled by a screen at a time.
export const VIEWS = [
  ['empty', ''], ['waiting', '?previewState=waiting'], ['receiver-unavailable', '?previewState=receiver-unavailable'],
  ['overview-connected', '?previewState=connected'], ['overview-paired', '?previewState=paired'], ['overview-transferring', '?previewState=transferring'],
  ['overview-recovery', '?previewState=recovery'], ['overview-device', '?previewState=connected&previewScreen=04'], ['overview-multi', '?previewState=connected&previewScreen=09'],
  ['progress', '?previewState=transferring', (page) => page.locator('.topbar-tab[data-tab-id="progress"]').click()],
  ['progress-simple', '?previewState=transferring&previewScreen=02', (page) => page.locator('.topbar-tab[data-tab-id="progress"]').click()],
  ['photos', '?previewState=connected&previewScreen=08'],
  ['photos-list', '?previewState=connected&previewScreen=14', (page) => page.locator('.resource-view-mode [data-radio-id="list"]').click()],
  ['free-space', '?previewState=connected&previewScreen=12'], ['logs', '?previewState=connected&previewScreen=03'], ['settings', '?previewState=connected&previewScreen=06'],
  ['pairing-dialog', '?previewState=waiting', (page) => page.locator('.backup-space-nav-info').first().click(), 1],
  ['connection-dialog', '?previewState=connected', (page) => page.locator('.backup-space-nav-info').nth(1).click(), 1],
  ['issue-blocking', '?previewState=transferring&previewIssue=low-disk', null, 1], ['issue-docked', '?previewState=connected&previewIssue=firewall', null, 1],
  ['draft', '?previewDraft=1', null, 1],
  ['context-menu', '?previewState=connected', (page) => page.locator('.backup-space-nav-item').nth(2).click({ button: 'right' }), 1],
  ['expanded-preview', '?previewState=connected&previewScreen=14', (page) => page.locator('.photo-grid-thumb .photo-expand-button').first().click(), 1],
]

// Opens each view at `size` (with `before` run ahead of the page's scripts, e.g. a stored
// language), saves `{prefix}-{name}-{label}` and its further screens, checks that nothing sticks
// out of the window sideways and that the page reported no problem, and hands each screen to
// `inspect(page, name)` when given.
export async function shootEveryView({ size, label, prefix, before = null, inspect = null }) {
  for (const [name, query, act = null, screens = 4] of VIEWS) {
    const { page, problems } = await openPage({ size, query, before })
    await ready(page)
    if (act) await act(page)
    // Views show no focus tooltip of the click that opened them; dialogs keep their focus.
    if (screens > 1) {
      await page.mouse.move(0, 0)
      await page.evaluate(() => document.activeElement?.blur())
    }
    await page.waitForTimeout(250)
    await shot(page, `${prefix}-${name}-${label}`)
    if (inspect) await inspect(page, name)
    for (let screen = 1; screen < screens; screen += 1) {
      const moved = await page.evaluate(() => {
        const body = document.querySelector('[data-workspace-body]')
        const before = body.scrollTop
        body.scrollTop += body.clientHeight - 60
        return body.scrollTop !== before
      })
      if (!moved) break
      await shot(page, `${prefix}-${name}-${label}-${screen}`)
      if (inspect) await inspect(page, `${name}-${screen}`)
    }
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth && document.querySelector('[data-workspace-body]').scrollWidth <= document.querySelector('[data-workspace-body]').clientWidth), `${name} ${label} overflows sideways`)
    assert.deepEqual(problems, [], `${name} ${label}`)
    await page.close()
  }
}
