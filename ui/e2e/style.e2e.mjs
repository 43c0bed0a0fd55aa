// Browser tests of the visual style: the root tokens, the shell's geometry and stacking order,
// the responsive rules at the window sizes that matter, the component sheets, motion, reduced
// transparency and forced colours, read as computed styles from the built front end; and
// screenshots of every view at both window sizes.
import assert from 'node:assert/strict'
import { SIZES, NATIVE, openPage, shot, test, failingChunk } from './harness.mjs'
import { ready, shootEveryView } from './views.mjs'

const rem = (value) => `${+(value * 19.25).toFixed(3)}px`

// Computed values of a table of [selector, { property: expected }] rows; "width" and "height"
// are the element's box in whole pixels, "::before"/"::after" in a selector reads that
// pseudo-element. Every mismatch is reported at once.
async function mismatches(page, table, label = '') {
  return page.evaluate(([rows, label]) => rows.flatMap(([selector, expected]) => {
    const [base, pseudo] = selector.split(/(?=::)/)
    const element = document.querySelector(base)
    if (!element) return [`${label}${selector}: missing`]
    const style = getComputedStyle(element, pseudo ?? null)
    const box = pseudo ? { width: parseFloat(style.width), height: parseFloat(style.height) } : element.getBoundingClientRect()
    return Object.entries(expected).flatMap(([property, want]) => {
      const got = property === 'width' ? Math.round(box.width) : property === 'height' ? Math.round(box.height)
        : property.startsWith('--') ? style.getPropertyValue(property).trim() : style[property]
      return String(got) === String(want) ? [] : [`${label}${selector} ${property}: ${got} (want ${want})`]
    })
  }), [table, label])
}

async function expectStyles(page, table, label) {
  assert.deepEqual(await mismatches(page, table, label), [])
}

// Elements that only a running task or a notice brings up, drawn from their classes alone.
const probe = (page, html) => page.evaluate((markup) => {
  const holder = document.createElement('div')
  holder.innerHTML = markup
  document.querySelector('[data-workspace-body]').append(...holder.children)
}, html)

// Media features chromium emulates only through the protocol.
async function emulate(page, features) {
  const session = await page.context().newCDPSession(page)
  await session.send('Emulation.setEmulatedMedia', { features })
}

// The scope attribute a component's scoped rules select its elements by.
const scopeOf = (page, selector) => page.evaluate((s) => [...document.querySelector(s).attributes].map((a) => a.name).find((n) => n.startsWith('data-v-')), selector)

// Every scope attribute that some rule of each loaded style sheet names, with the sheet's file.
const scopedSheets = (page) => page.evaluate(() => [...document.styleSheets].flatMap((sheet) => {
  const walk = (rules) => [...rules].flatMap((rule) => [...(rule.selectorText ?? '').matchAll(/data-v-[0-9a-f]+/g)].map((m) => m[0]).concat(rule.cssRules ? walk(rule.cssRules) : []))
  const scopes = [...new Set(walk(sheet.cssRules))].sort()
  return scopes.length > 0 ? [{ file: new URL(sheet.href ?? location.href).pathname, scopes }] : []
}))

const ROOT_TOKENS = {
  '--ks-ink': 'oklch(18% .03 265)', '--ks-muted': 'oklch(48% .02 262)', '--ks-page-strong': 'oklch(99.2% .003 260)',
  '--ks-surface': 'oklch(100% 0 0/.66)', '--ks-surface-soft': 'oklch(96.5% .012 260/.76)', '--ks-surface-raised': 'oklch(100% 0 0/.9)',
  '--ks-glass': 'linear-gradient(180deg, oklch(100% 0 0/.72), oklch(100% 0 0/.46))',
  '--ks-line': 'oklch(75% .04 265/.22)', '--ks-line-strong': 'oklch(73% .04 265/.42)', '--ks-panel-line': 'oklch(69% .035 265/.34)',
  '--ks-primary': 'oklch(58% .19 262)', '--ks-primary-strong': 'oklch(50% .2 265)', '--ks-coral': 'oklch(68% .19 25)', '--ks-amber': 'oklch(76% .17 68)',
  '--ks-radius-control': '8px', '--ks-radius-panel': '16px', '--ks-radius-workspace': '24px', '--ks-radius-pill': '999px',
  '--ks-sidebar-width': '312px', '--ks-shell-inset': '6px', '--ks-toolbar-height': '44px', '--ks-workspace-content-top-gap': '8px',
  '--ks-workspace-scrollbar-size': '4px', '--ks-major-panel-shadow-clearance': '6px', '--ks-type-micro': '.84rem', '--ks-type-label': '.98rem',
  '--ks-type-heading': '1.08rem', '--ks-duration-fast': '.16s', '--ks-sidebar-spectrum-opacity': '0', '--ks-space-number-selected-color': '#fff',
}

test('style: root tokens, type and the shell geometry at 1440×900', async () => {
  const { page, problems } = await openPage({ query: '?previewState=connected' })
  await ready(page)
  await expectStyles(page, [[':root', ROOT_TOKENS]])
  await expectStyles(page, [
    ['html', { fontSize: '19.25px', colorScheme: 'light', fontSynthesisWeight: 'none' }],
    ['.desktop-app', { userSelect: 'none', overflow: 'hidden', fontWeight: '400', fontFeatureSettings: '"cv11", "ss01"', height: 856 + 44 }],
    ['.desktop-titlebar', { height: 44, zIndex: '20', paddingLeft: '16px', borderBottomWidth: '1px', borderBottomColor: 'oklch(0.73 0.04 265 / 0.42)' }],
    ['.desktop-titlebar-title', { fontSize: rem(0.82), color: 'oklch(0.48 0.02 262)' }],
    ['.desktop-shell-content', { columnGap: '6px', paddingTop: '6px', paddingLeft: '6px', paddingBottom: '6px' }],
    ['.sidebar', { width: 312, height: 844, zIndex: '2', position: 'relative', borderTopLeftRadius: '16px', paddingTop: '14px', paddingLeft: '10px', rowGap: '12px', backdropFilter: 'blur(24px) saturate(1.6)' }],
    ['.brand', { minHeight: '194px' }],
    ['.brand-icon', { width: 160, height: 160 }],
    ['.brand-name', { fontSize: rem(1.48), color: 'oklch(0.18 0.03 265)' }],
    ['.brand-privacy', { fontSize: rem(0.86) }],
    ['.backup-space-nav-list', { rowGap: '7px', overflowY: 'auto', scrollbarWidth: 'thin' }],
    ['.backup-space-nav-item', { minHeight: '72px', borderTopLeftRadius: '10px' }],
    ['.backup-space-nav-number', { height: 22, fontVariantNumeric: 'tabular-nums' }],
    ['.backup-space-nav-info', { width: 30, height: 30, borderTopLeftRadius: '50%', position: 'absolute' }],
    ['.workspace', { zIndex: '1', position: 'relative' }],
    ['.topbar', { zIndex: '10', minHeight: '44px', paddingLeft: '14px', paddingRight: '14px' }],
    ['.topbar-tabs', { borderTopLeftRadius: '9px', paddingTop: '2px', borderTopWidth: '1px' }],
    ['.topbar-tab', { minHeight: '30px', fontSize: rem(0.78), fontWeight: '620' }],
    ['.topbar-tab.active', { backgroundColor: 'oklch(1 0 0 / 0.9)' }],
    ['.workspace-body', { containerName: 'workspace', containerType: 'size', overflowY: 'auto', paddingTop: '8px', paddingBottom: '28px', paddingLeft: '6px' }],
    ['.view-grid', { columnGap: '12px', rowGap: '12px' }],
    ['.panel', { borderTopLeftRadius: '16px', paddingTop: '16px', borderTopWidth: '1px', backdropFilter: 'blur(20px) saturate(1.5)' }],
    ['.connect-disconnect-button', { minHeight: '36px', borderTopLeftRadius: '8px', fontWeight: '680', fontSize: rem(0.98), columnGap: '7px' }],
    ['.velmora-device-actions button.secondary', { color: 'oklch(0.18 0.03 265)' }],
    ['.sidebar-search-field', { fontSize: rem(0.8) }],
  ])
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.view-grid')).gridTemplateColumns.split(' ').length), 12)
  assert.match(await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily), /Inter.*Noto Sans CJK SC.*sans-serif/)
  // Glyphs: 24-unit drawings stroked in the text colour, sized by their rules.
  const glyph = await page.evaluate(() => {
    const svg = document.querySelector('.sidebar-search .ks-icon')
    return ['width', 'viewBox', 'fill', 'stroke', 'stroke-width', 'stroke-linecap', 'stroke-linejoin'].map((name) => svg.getAttribute(name))
  })
  assert.deepEqual(glyph, ['16', '0 0 24 24', 'none', 'currentColor', '2', 'round', 'round'])
  assert.deepEqual(problems, [])
  await page.close()
})

test('style: the floating working and notice lines stay over the workspace', async () => {
  const long = 'Backup space saved and selected. Its panel is shown on the right. '.repeat(3)
  for (const size of [{ width: 1120, height: 760 }, SIZES.large, SIZES.small]) {
    const { page, problems } = await openPage({ size, query: '?previewState=connected' })
    await ready(page)
    await probe(page, `<p class="working-line">${long}</p><p class="notice-line global-notice-line">${long}</p>`)
    const boxes = await page.evaluate(() => Object.fromEntries(['.workspace', '.working-line', '.global-notice-line']
      .map((s) => { const r = document.querySelector(s).getBoundingClientRect(); return [s, { left: r.left, right: r.right }] })))
    const workspace = boxes['.workspace']
    for (const line of ['.working-line', '.global-notice-line']) {
      assert.ok(boxes[line].left >= workspace.left && boxes[line].right <= workspace.right,
        `${line} at ${size.width} px: ${JSON.stringify(boxes[line])} outside the workspace ${JSON.stringify(workspace)}`)
      assert.ok(Math.abs((boxes[line].left + boxes[line].right) / 2 - (workspace.left + workspace.right) / 2) < 2, `${line} centred at ${size.width} px`)
    }
    assert.deepEqual(problems, [])
    await page.close()
  }
})

test('style: the stacking order from the workspace up to the tooltip', async () => {
  const levels = []
  const level = async (page, name, selector) => levels.push([name, Number(await page.evaluate((s) => getComputedStyle(document.querySelector(s)).zIndex, selector))])
  const { page, problems } = await openPage({ query: '?previewState=connected&previewDraft=1' })
  await ready(page)
  await probe(page, '<p class="working-line">working</p><p class="notice-line global-notice-line">notice</p><div class="modal-backdrop probe-backdrop"></div>')
  await level(page, 'workspace', '.workspace')
  await level(page, 'sidebar', '.sidebar')
  await level(page, 'toolbar', '.topbar')
  await level(page, 'title bar', '.desktop-titlebar')
  await page.keyboard.press('Escape')
  await page.locator('.backup-space-nav-item').nth(2).click({ button: 'right' })
  await level(page, 'context menu', '.backup-space-context-menu')
  await level(page, 'notice line', '.global-notice-line')
  await level(page, 'working line', '.working-line')
  await level(page, 'modal backdrop', '.probe-backdrop')
  await expectStyles(page, [
    ['.global-notice-line', { position: 'fixed', bottom: '18px', pointerEvents: 'none', maxWidth: '560px' }],
    ['.working-line', { position: 'fixed', bottom: '18px', minHeight: '36px', maxWidth: '420px' }],
    ['.probe-backdrop', { position: 'fixed', backgroundColor: 'oklch(0.2 0.04 265 / 0.26)', backdropFilter: 'blur(10px) saturate(1.25)' }],
  ])
  await page.close()

  const draft = await openPage({ query: '?previewState=connected&previewDraft=1' })
  await draft.page.locator('.backup-space-draft-backdrop').waitFor()
  await level(draft.page, 'draft backdrop', '.backup-space-draft-backdrop')
  await expectStyles(draft.page, [['.backup-space-draft-dialog', { animationName: 'backup-space-dialog-enter', animationDuration: '0.18s', animationTimingFunction: 'cubic-bezier(0.2, 0.8, 0.2, 1)' }]])
  await draft.page.close()

  const issue = await openPage({ query: '?previewState=connected&previewIssue=firewall' })
  await issue.page.locator('.kestrova-issue-dialog').waitFor()
  await level(issue.page, 'issue backdrop', '.issue-dialog-backdrop')
  await level(issue.page, 'tooltip', '.ks-global-tooltip')
  await issue.page.close()

  const photos = await openPage({ query: '?previewState=connected&previewScreen=14' })
  await photos.page.locator('.resource-view-mode [data-radio-id="list"]').click()
  await photos.page.locator('.resource-row .more-actions button').first().click()
  await level(photos.page, 'resource pop-over', '.resource-actions-menu')
  await photos.page.close()

  const order = ['workspace', 'sidebar', 'toolbar', 'title bar', 'resource pop-over', 'context menu', 'notice line', 'working line', 'modal backdrop', 'draft backdrop', 'issue backdrop', 'tooltip']
  const byName = Object.fromEntries(levels)
  assert.deepEqual(order.map((name) => byName[name]), [1, 2, 10, 20, 30, 40, 89, 90, 100, 120, 140, 2147483646])
  assert.deepEqual([...problems, ...draft.problems, ...issue.problems, ...photos.problems], [])
})

// Window sizes where the rules change: the sidebar narrows at 1080 and 920 px; the smallest window
// is 860 × 620, where the waiting view is at its most compact and no rule for 820 px or less applies.
const SHELL_SIZES = [
  { size: { width: 1440, height: 900 }, sidebar: 312, brand: 194, icon: 160, side: null, minWidth: '0px', label: 'none', node: 78, divider: 28 },
  { size: { width: 1080, height: 800 }, sidebar: 260, brand: 166, icon: 128, side: null, minWidth: '0px', label: '120px', node: 78, divider: 28 },
  { size: { width: 920, height: 700 }, sidebar: 212, brand: 132, icon: 100, side: '76px', minWidth: '760px', label: '120px', node: 56, divider: 20 },
  { size: SIZES.small, sidebar: 212, brand: 132, icon: 100, side: '76px', minWidth: '760px', label: '120px', node: 56, divider: 20 },
  { size: { width: 1440, height: 700 }, sidebar: 312, brand: 194, icon: 160, side: null, minWidth: '0px', label: 'none', node: 64, divider: 20 },
]

test('style: sidebar, brand, title bar and waiting view at 1440, 1080, 920 and 860 px', async () => {
  for (const row of SHELL_SIZES) {
    const label = `${row.size.width}×${row.size.height} `
    const { page, problems } = await openPage({ size: row.size, query: '?previewState=waiting' })
    await ready(page)
    const contentHeight = row.size.height - 44 - 12
    await expectStyles(page, [
      [':root', { '--ks-sidebar-width': `${row.sidebar}px` }],
      ['.sidebar', { width: row.sidebar, height: contentHeight }],
      ['.brand', { minHeight: `${row.brand}px` }],
      ['.brand-icon', { width: row.icon }],
      ['.desktop-app', { minWidth: row.minWidth }],
      ['.open-backup-space-button-label', { maxWidth: row.label }],
      ['.velmora-awaiting-node-icon', { width: row.node, height: row.node }],
      ['.velmora-awaiting-action', { paddingTop: `${row.divider}px` }],
      // Rules for 820 px and less never reach the window.
      ['.panel', { paddingTop: '16px' }],
      ['.view-grid', { columnGap: '12px' }],
      ['.brand', { flexDirection: 'column' }],
    ], label)
    // The route's three icons stand level, however many lines their nodes hold, and the links run
    // through their middle.
    const route = await page.evaluate(() => {
      const middle = (box) => Math.round(box.top + box.height / 2)
      return [...document.querySelectorAll('.velmora-awaiting-node-icon, .velmora-awaiting-link')].map((e) => middle(e.getBoundingClientRect()))
    })
    assert.equal(route.length, 5, label)
    assert.ok(Math.max(...route) - Math.min(...route) <= 1, `${label}route ${route}`)
    const titleColumns = await page.evaluate(() => getComputedStyle(document.querySelector('.desktop-titlebar')).gridTemplateColumns.split(' '))
    if (row.side) assert.deepEqual([titleColumns[0], titleColumns[2]], [row.side, row.side], label)
    else assert.ok(parseFloat(titleColumns[0]) >= 96 && parseFloat(titleColumns[2]) >= 96, `${label}${titleColumns}`)
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector('.desktop-shell-content')).gridTemplateColumns.split(' ').length)
    assert.equal(columns, 2, `${label}sidebar beside the workspace`)
    assert.deepEqual(problems, [], label)
    await page.close()
  }
  // The settings view may be narrower than 760 px; only the preview can try it.
  const { page } = await openPage({ size: SIZES.small, query: '?previewState=connected&previewScreen=06' })
  await page.locator('#settings-page-title').waitFor()
  await expectStyles(page, [['.desktop-app', { minWidth: '0px' }]])
  await page.close()
})

test('style: grids give up columns as the window narrows', async () => {
  const widths = {}
  for (const size of [{ width: 1440, height: 900 }, { width: 1080, height: 800 }]) {
    const { page, problems } = await openPage({ size, query: '?previewState=connected&previewScreen=12' })
    await page.locator('.velmora-release-guide').waitFor()
    widths[size.width] = await page.evaluate(() => ['.velmora-release-guide', '.velmora-release-evidence', '.velmora-release-ring'].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().width)))
    assert.deepEqual(problems, [])
    await page.close()
  }
  // From a 980 px workspace the guide and the evidence share a row, 5 to 7 columns.
  const [guide, evidence, ring] = widths[1440]
  assert.ok(Math.abs(guide / evidence - (5 * 82.7) / (7 * 82.7)) < 0.08, `${guide} : ${evidence}`)
  assert.equal(ring, 104)
  assert.equal(widths[1080][0], widths[1080][1], 'both across at 1080 px')
  assert.equal(widths[1080][2], 68)

  const progress = {}
  for (const size of [{ width: 1440, height: 900 }, SIZES.small]) {
    const { page } = await openPage({ size, query: '?previewState=transferring' })
    await page.locator('.topbar-tab[data-tab-id="progress"]').click()
    await page.locator('.transfer-network-card').waitFor()
    progress[size.width] = await page.evaluate(() => ({
      panel: getComputedStyle(document.querySelector('.active-transfer-panel')).gridTemplateColumns.split(' ').length,
      facts: getComputedStyle(document.querySelector('.transfer-facts')).gridTemplateColumns.split(' ').length,
      metrics: getComputedStyle(document.querySelector('.transfer-network-metrics')).gridTemplateColumns.split(' ').length,
      type: getComputedStyle(document.querySelector('.transfer-item-type')).display,
    }))
    await page.close()
  }
  assert.deepEqual(progress[1440], { panel: 2, facts: 6, metrics: 4, type: 'block' })
  assert.deepEqual(progress[860], { panel: 1, facts: 3, metrics: 2, type: 'none' })

  // From a 760 px workspace the connected device card has two columns; the small cards below the
  // overview keep one.
  const device = await openPage({ query: '?previewState=connected&previewScreen=04' })
  await device.page.locator('.velmora-device-cards').waitFor()
  const columns = await device.page.evaluate(() => [...document.querySelectorAll('.velmora-device-card')].map((card) => getComputedStyle(card).gridTemplateColumns.split(' ').length))
  assert.deepEqual(columns, [2, 1, 1])
  await device.page.close()

  // The settings page stacks its header below 980 px: the actions go under the title.
  const stacked = {}
  for (const size of [SIZES.large, SIZES.small]) {
    const { page } = await openPage({ size, query: '?previewState=connected&previewScreen=06' })
    await page.locator('#settings-page-title').waitFor()
    stacked[size.width] = await page.evaluate(() => document.querySelector('.velmora-settings-header-actions').getBoundingClientRect().top >= document.querySelector('.velmora-settings-title').getBoundingClientRect().bottom)
    await page.close()
  }
  assert.deepEqual(stacked, { 1440: false, 860: true })
})

test('style: the five component sheets', async () => {
  const { page, problems } = await openPage({ query: '?previewState=connected' })
  await ready(page)
  await page.locator('.backup-space-nav-info').nth(1).click()
  await page.locator('.connection-dialog.is-connected').waitFor()
  await page.locator('.connection-technical summary').click()
  await page.evaluate(() => Promise.all(document.querySelector('.connection-technical summary .ks-icon').getAnimations().map((turn) => turn.finished)))
  // Header, scrolling body and footer: the three rows of one grid.
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.connection-dialog')).gridTemplateRows.split(' ').length), 3)
  await expectStyles(page, [
    ['.connection-dialog.is-connected', { width: 720, display: 'grid' }],
    ['.connection-connected-grid', { display: 'contents' }],
    ['.connection-connected-body', { overflowY: 'auto' }],
    ['.connection-status-panel', { borderTopLeftRadius: '13px', borderTopColor: 'oklch(0.58 0.19 262)', color: 'oklch(0.5 0.2 265)' }],
    ['.connection-status-icon', { width: 34, height: 34 }],
    ['.connection-check-rows dt .ks-icon', { width: 16, color: 'oklch(0.58 0.19 262)' }],
    ['.connection-check-rows dt', { color: 'oklch(0.18 0.03 265)' }],
    ['.connection-check-rows > div:last-child dd', { color: 'oklch(0.48 0.02 262)' }],
    ['.connection-check-active dd', { color: 'oklch(0.5 0.2 265)', fontWeight: '620' }],
    ['.connection-technical summary .ks-icon', { rotate: '90deg' }],
  ], 'connected dialog ')
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.connection-check-rows > div')).gridTemplateColumns.split(' ').length), 2)
  const scopes = { shell: await scopeOf(page, '.desktop-shell-content'), dialog: await scopeOf(page, '.connection-dialog'), tooltip: await scopeOf(page, '.ks-global-tooltip') }
  const sheets = await scopedSheets(page)
  await page.close()

  const issue = await openPage({ query: '?previewState=connected&previewIssue=low-disk' })
  await issue.page.locator('.kestrova-issue-dialog').waitFor()
  await expectStyles(issue.page, [
    ['.kestrova-issue-dialog', { width: 620, borderTopLeftRadius: '18px', paddingTop: '20px', rowGap: '16px' }],
    ['.kestrova-issue-dialog__icon', { width: 42, height: 42, borderTopLeftRadius: '12px' }],
    ['.kestrova-issue-dialog__icon svg', { width: 21 }],
    ['.kestrova-issue-dialog__evidence-row dd', { textAlign: 'right', fontVariantNumeric: 'tabular-nums' }],
    ['.issue-dialog-backdrop', { position: 'fixed', pointerEvents: 'auto' }],
  ], 'issue ')
  scopes.issue = await scopeOf(issue.page, '.kestrova-issue-dialog')
  await issue.page.close()

  // Not blocking: no tint, clicks pass, docked 18 px from the bottom right corner.
  const docked = await openPage({ query: '?previewState=connected&previewIssue=firewall' })
  await docked.page.locator('.issue-dialog-backdrop.is-nonblocking .kestrova-issue-dialog').waitFor()
  await expectStyles(docked.page, [
    ['.issue-dialog-backdrop', { pointerEvents: 'none', backgroundColor: 'rgba(0, 0, 0, 0)', backdropFilter: 'none' }],
    ['.kestrova-issue-dialog', { width: 440, pointerEvents: 'auto' }],
  ], 'docked issue ')
  const corner = await docked.page.evaluate(() => { const box = document.querySelector('.kestrova-issue-dialog').getBoundingClientRect(); return [innerWidth - box.right, innerHeight - box.bottom] })
  assert.deepEqual(corner.map(Math.round), [18, 18])
  await docked.page.close()

  const narrow = await openPage({ size: { width: 600, height: 700 }, query: '?previewState=connected&previewIssue=low-disk' })
  await narrow.page.locator('.kestrova-issue-dialog').waitFor()
  await expectStyles(narrow.page, [
    ['.kestrova-issue-dialog', { width: 576, paddingTop: '16px' }],
    ['.kestrova-issue-dialog__evidence-row dd', { textAlign: 'left' }],
  ], 'issue at 600 px ')
  await narrow.page.close()

  const photos = await openPage({ query: '?previewState=connected&previewScreen=14' })
  await photos.page.locator('.photo-grid-item').first().waitFor()
  const expand = await photos.page.evaluate(() => {
    const item = document.querySelector('.photo-grid-thumb').getBoundingClientRect()
    const button = document.querySelector('.photo-grid-thumb .photo-expand-button').getBoundingClientRect()
    return [Math.round(item.right - button.right), Math.round(button.top - item.top)]
  })
  assert.deepEqual(expand, [7, 7], 'expand button 7 px in from the top right')
  await photos.page.locator('.photo-grid-thumb .photo-expand-button').first().click()
  await photos.page.locator('.expanded-media-dialog').waitFor()
  await expectStyles(photos.page, [
    ['.expanded-media-dialog', { width: 1000, borderTopLeftRadius: '16px', backgroundColor: 'oklch(0.992 0.003 260)' }],
    ['.expanded-media-stage', { height: 720, borderTopLeftRadius: '12px', backgroundColor: 'rgb(16, 22, 36)' }],
  ], 'expanded preview ')
  await photos.page.keyboard.press('Escape')
  await photos.page.locator('.resource-view-mode [data-radio-id="list"]').click()
  await expectStyles(photos.page, [['.resource-thumb', { width: 52, height: 44 }]], 'list ')
  scopes.media = await scopeOf(photos.page, '.resource-thumb')
  await photos.page.close()

  const tooltip = await openPage({ query: '?previewState=connected' })
  await ready(tooltip.page)
  const hidden = [
    ['.ks-global-tooltip', { position: 'fixed', opacity: '0', visibility: 'hidden', translate: '0px 2px', borderTopLeftRadius: '10px', paddingTop: '8px', paddingLeft: '11px', fontSize: '15px', fontWeight: '450', lineHeight: '22.5px', maxWidth: '340px', backdropFilter: 'blur(10px) saturate(1.38) contrast(1.03)', transitionDuration: '0.09s, 0.09s, 0s' }],
  ]
  await expectStyles(tooltip.page, hidden, 'hidden tooltip ')
  await tooltip.page.locator('.backup-space-nav-info').first().hover()
  await tooltip.page.locator('.ks-global-tooltip-visible').waitFor()
  await tooltip.page.waitForFunction(() => getComputedStyle(document.querySelector('.ks-global-tooltip')).opacity === '1')
  await expectStyles(tooltip.page, [
    ['.ks-global-tooltip', { opacity: '1', visibility: 'visible', translate: '0px', maxWidth: '400px', paddingTop: '11px', paddingLeft: '13px', paddingBottom: '12px' }],
    ['.ks-global-tooltip::after', { width: 10, rotate: '45deg' }],
    ['.ks-global-tooltip-category', { textTransform: 'uppercase', fontWeight: '680', color: 'oklch(0.5 0.2 265)' }],
    ['.ks-global-tooltip-path', { fontFamily: 'SFMono-Regular, Consolas, "Liberation Mono", "DejaVu Sans Mono", monospace' }],
  ], 'shown tooltip ')
  await tooltip.page.close()
  // The scoped rules of exactly these five components, all in the application chunk's sheet; the
  // global sheet scopes nothing.
  assert.equal(Object.values(scopes).filter(Boolean).length, 5, JSON.stringify(scopes))
  assert.equal(sheets.length, 1, JSON.stringify(sheets))
  assert.match(sheets[0].file, /^\/assets\/App-[^/]+\.css$/)
  assert.deepEqual(sheets[0].scopes, Object.values(scopes).sort())
  assert.deepEqual([...problems, ...issue.problems, ...docked.problems, ...narrow.problems, ...photos.problems, ...tooltip.problems], [])
})

test('style: title bars of the native window, the page and the browser preview', async () => {
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15'
  const native = await openPage({ bridge: NATIVE, userAgent: mac })
  await native.page.locator('.desktop-titlebar.is-native-mac').waitFor()
  await expectStyles(native.page, [['.desktop-titlebar', { height: 36 }], ['.desktop-titlebar-title', { fontSize: '16px', fontWeight: '600' }]], 'native ')
  await native.page.close()

  const linux = await openPage({ bridge: NATIVE })
  await linux.page.locator('.desktop-window-action').first().waitFor()
  await expectStyles(linux.page, [['.desktop-titlebar', { height: 44 }], ['.desktop-window-action', { width: 28, height: 28 }], ['.desktop-window-action svg', { width: 14 }]], 'page ')
  await linux.page.close()

  const preview = await openPage({ userAgent: mac })
  await preview.page.locator('.traffic-light').first().waitFor()
  await expectStyles(preview.page, [
    ['.traffic-light.close', { width: 16, height: 28 }],
    ['.traffic-light.close::before', { width: 12, height: 12, backgroundColor: 'oklch(0.68 0.19 25)' }],
    ['.traffic-light.minimize::before', { backgroundColor: 'oklch(0.82 0.16 68)' }],
    ['.traffic-light.maximize::before', { backgroundColor: 'oklch(0.7 0.14 262)' }],
  ], 'preview ')
  await preview.page.close()
  assert.deepEqual([...native.problems, ...linux.problems, ...preview.problems], [])
})

test('style: reduced motion stops spinners and lights; without it they run', async () => {
  const motion = async (reduced) => {
    const { page, problems } = await openPage({ query: '?previewState=waiting' })
    if (reduced) await page.emulateMedia({ reducedMotion: 'reduce' })
    await ready(page)
    await probe(page, '<p class="working-line"><span class="working-line-spinner"></span>working</p><div class="velmora-settings-savebar state-saving"><svg class="velmora-settings-savebar-icon"></svg></div>')
    const route = await page.evaluate(() => {
      const read = (selector, pseudo) => { const s = getComputedStyle(document.querySelector(selector), pseudo); return `${s.animationName} ${s.animationDuration}` }
      return {
        fast: getComputedStyle(document.documentElement).getPropertyValue('--ks-duration-fast').trim(),
        spinner: read('.working-line-spinner'),
        saving: read('.velmora-settings-savebar-icon'),
        route: read('.velmora-awaiting-route.receiver-ready .velmora-awaiting-link-light'),
        card: getComputedStyle(document.querySelector('.backup-space-nav-item')).transitionDuration,
        tooltip: getComputedStyle(document.querySelector('.ks-global-tooltip')).transitionDuration,
      }
    })
    await page.locator('.backup-space-nav-info').first().click()
    await page.locator('.connection-path-step.is-active').waitFor()
    const path = await page.evaluate(() => {
      const read = (selector, pseudo) => { const s = getComputedStyle(document.querySelector(selector), pseudo); return `${s.animationName} ${s.animationDuration}` }
      return { light: read('.connection-path-connector-light'), pulse: read('.connection-path-step.is-active .connection-path-icon', '::after') }
    })
    // Every keyframe moves only what the compositor can move without painting; a root that nobody
    // sees pauses the loops.
    const loops = await page.evaluate(() => {
      const painted = []
      for (const sheet of document.styleSheets) {
        for (const rule of sheet.cssRules) {
          if (!(rule instanceof CSSKeyframesRule)) continue
          for (const frame of rule.cssRules) {
            for (const property of frame.style) {
              if (!['transform', 'translate', 'rotate', 'scale', 'opacity'].includes(property)) painted.push(`${rule.name}: ${property}`)
            }
          }
        }
      }
      document.documentElement.classList.add('motion-paused')
      const state = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo).animationPlayState
      const paused = [state('.connection-path-connector-light'), state('.working-line-spinner')]
      document.documentElement.classList.remove('motion-paused')
      return { painted, paused, running: state('.working-line-spinner') }
    })
    assert.deepEqual(loops, { painted: [], paused: ['paused', 'paused'], running: 'running' })
    assert.deepEqual(problems, [])
    await page.close()
    return { ...route, ...path }
  }
  assert.deepEqual(await motion(false), {
    fast: '.16s', spinner: 'kestrova-working-spin 0.72s', saving: 'kestrova-settings-autosave-spin 0.8s', route: 'kestrova-route-direction 2.7s',
    card: '0.16s, 0.16s, 0.16s, 0.19s', tooltip: '0.09s, 0.09s, 0s',
    light: 'connection-path-flow 2.6s', pulse: 'connection-path-node-pulse 2.4s',
  })
  assert.deepEqual(await motion(true), {
    fast: '0s', spinner: 'none 0s', saving: 'none 0s', route: 'none 0s', card: '1e-05s', tooltip: '1e-05s', light: 'none 0s', pulse: 'none 0s',
  })
})

test('style: reduced transparency draws opaque surfaces without blur', async () => {
  const { page, problems } = await openPage({ query: '?previewState=connected&previewDraft=1' })
  await emulate(page, [{ name: 'prefers-reduced-transparency', value: 'reduce' }])
  await ready(page)
  await expectStyles(page, [
    [':root', { '--ks-surface': '#fff', '--ks-surface-soft': '#f4f5fa', '--ks-surface-raised': '#fff', '--ks-glass': '#fff' }],
    ['.sidebar', { backdropFilter: 'none', backgroundColor: 'rgb(244, 245, 250)', backgroundImage: 'none' }],
    ['.panel', { backdropFilter: 'none', backgroundImage: 'none', backgroundColor: 'rgb(255, 255, 255)' }],
    ['.backup-space-draft-backdrop', { backdropFilter: 'none' }],
    ['.ks-global-tooltip', { backdropFilter: 'none', '--ks-tooltip-glass-opacity': '100%' }],
  ])
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.target?.closest?.('.backup-space-draft-backdrop')).map((a) => a.finished)))
  await shot(page, 'style-reduced-transparency-large')
  await page.keyboard.press('Escape')
  await page.locator('.backup-space-nav-info').nth(1).click()
  await expectStyles(page, [['.connection-dialog-backdrop', { backdropFilter: 'none' }]])
  assert.deepEqual(problems, [])
  await page.close()
})

test('style: forced colours turn lines into the text colour and drop panel shadows', async () => {
  const { page, problems } = await openPage({ query: '?previewState=connected' })
  await page.emulateMedia({ forcedColors: 'active' })
  await ready(page)
  await expectStyles(page, [
    [':root', { '--ks-line': 'CanvasText', '--ks-line-strong': 'CanvasText', '--ks-shadow': 'none' }],
    ['.panel', { boxShadow: 'none' }],
    ['.sidebar', { boxShadow: 'none' }],
  ])
  await shot(page, 'style-forced-colors-large')
  assert.deepEqual(problems, [])
  await page.close()
})

test('style: start-up surfaces', async () => {
  // The loading surface stays while the settings never arrive.
  const waiting = await openPage({ bridge: `({ desktop_settings: () => new Promise(() => {}) })` })
  await waiting.page.locator('main .desktop-startup-surface').waitFor()
  await expectStyles(waiting.page, [['.desktop-startup-surface', { height: 900, display: 'grid' }]], 'loading ')
  assert.match(await waiting.page.evaluate(() => getComputedStyle(document.querySelector('.desktop-startup-surface')).backgroundImage), /^radial-gradient\(.*linear-gradient/)
  await shot(waiting.page, 'style-loading-large')
  await waiting.page.close()

  for (const [size, wide] of [[SIZES.large, true], [{ width: 480, height: 760 }, false]]) {
    const { page } = await openPage({ size, base: failingChunk.url })
    await page.locator('main.startup-failure').waitFor()
    await expectStyles(page, [
      ['.startup-failure', { paddingTop: wide ? '40px' : '20px', color: 'rgb(23, 20, 47)', backgroundColor: 'rgb(245, 246, 251)' }],
      ['.startup-failure-panel', { width: wide ? 520 : 440, paddingTop: wide ? '36px' : '26px', borderTopLeftRadius: '20px', backgroundColor: 'rgba(255, 255, 255, 0.9)', borderTopColor: 'rgba(42, 38, 83, 0.16)' }],
      ['.startup-failure-mark', { width: 44, height: 44, borderTopLeftRadius: '14px', backgroundColor: 'rgb(222, 54, 95)', fontSize: '24px', fontWeight: '800' }],
      ['.startup-failure-eyebrow', { fontSize: '12px', fontWeight: '750' }],
      ['.startup-failure h1', { fontSize: wide ? '34px' : '28px' }],
      ['.startup-failure-detail', { fontSize: '15px', lineHeight: '24.75px' }],
      ['.startup-failure-restart', { height: 44, borderTopLeftRadius: '10px', backgroundColor: 'rgb(95, 84, 232)', color: 'rgb(255, 255, 255)', fontWeight: '700' }],
      ['.startup-failure-actions', { flexDirection: wide ? 'row' : 'column' }],
      ['.startup-failure-actions b', { fontSize: '12px', fontVariantNumeric: 'tabular-nums' }],
    ], `failure ${size.width} `)
    if (!wide) await shot(page, 'style-startup-failure-narrow')
    await page.close()
  }
})

test('style: screenshots of every view at both window sizes', async () => {
  for (const [label, size] of Object.entries(SIZES)) await shootEveryView({ size, label, prefix: 'style' })
})
