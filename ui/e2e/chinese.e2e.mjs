// Every view in Simplified and Traditional Chinese at the smallest window, screenshotted and
// checked for text that the layout cuts off: a text clipped in Chinese that is whole in English
// is a translation the layout has no room for. At the default window the overview's device and
// route labels and the library's search placeholder must be whole in every language.
import assert from 'node:assert/strict'
import { SIZES, NATIVE, openPage, shot, test } from './harness.mjs'
import { ready, shootEveryView } from './views.mjs'

// Visible elements whose own text their box cuts (overflow hidden or clipped, or an ellipsis),
// named by their classes and their place among the elements of those classes; texts hidden on
// purpose for screen readers are left out.
const clippedTexts = (page) => page.evaluate(() => {
  const cut = []
  const seen = new Map()
  for (const element of document.querySelectorAll('body *')) {
    const own = [...element.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join('').trim()
    if (!own || element.classList.contains('sr-only') || element.getClientRects().length === 0) continue
    const classes = element.className ? `.${String(element.className).trim().split(/\s+/).join('.')}` : element.tagName.toLowerCase()
    const place = seen.get(classes) ?? 0
    seen.set(classes, place + 1)
    const style = getComputedStyle(element)
    if (style.visibility === 'hidden') continue
    const clips = (value) => value === 'hidden' || value === 'clip'
    const wide = element.scrollWidth > element.clientWidth + 1 && (clips(style.overflowX) || style.textOverflow === 'ellipsis')
    const tall = element.scrollHeight > element.clientHeight + 1 && clips(style.overflowY)
    if (wide || tall) cut.push(`${classes}#${place}`)
  }
  return cut
})

async function clippedByView(language) {
  const found = new Map()
  await shootEveryView({
    size: SIZES.small,
    label: `small-${language}`,
    prefix: 'chinese',
    before: language === 'en' ? null : `localStorage.setItem('kestrova.languagePreference', '${language}')`,
    inspect: async (page, name) => found.set(name, await clippedTexts(page)),
  })
  return found
}

test('chinese: every view in both Chinese catalogues fits the smallest window', async () => {
  const english = await clippedByView('en')
  const problems = []
  for (const language of ['zh-Hans', 'zh-Hant']) {
    for (const [view, elements] of await clippedByView(language)) {
      const whole = new Set(english.get(view) ?? [])
      for (const element of elements) if (!whole.has(element)) problems.push(`${language} ${view}: ${element}`)
    }
  }
  assert.deepEqual(problems, [])
})

const DEFAULT_SIZE = { width: 1120, height: 760 }

// A connected phone that reported no model, identifier or system, on a computer on Ethernet: the
// longest fallback texts of the device card and the route.
const BARE_DEVICE = `(() => {
  const base = ${NATIVE}
  return {
    ...base,
    backup_space_local_statuses: () => base.backup_space_local_statuses().map((status, index) => index === 0
      ? { ...status, device_count: 1, device_connected: true, device_id: 'phone-9f2c41d7a0b3', last_seen_at: new Date().toISOString() }
      : status),
    network_performance_diagnostics: () => ({ connection_type: 'ethernet' }),
  }
})()`

const DEFAULT_VIEWS = [
  ['overview-connected', { query: '?previewState=connected' }],
  ['overview-paired', { query: '?previewState=paired' }],
  ['overview-bare-device', { bridge: BARE_DEVICE }],
  ['photos', { query: '?previewState=connected&previewScreen=08' }],
]

// The labels that must never be cut: any whose text is wider than its box (cut by an ellipsis or
// spilling out of it), and a search field whose placeholder does not fit its text room with a
// tenth to spare (the window's own fonts run wider than this browser's).
const cutLabels = (page) => page.evaluate(() => {
  const labels = [
    '.velmora-device-identity strong', '.velmora-device-identity small', '.velmora-device-facts dd',
    '.velmora-route-node strong', '.velmora-route-node small', '.velmora-route-link span', '.velmora-test-actions small',
    '.velmora-awaiting-node strong', '.velmora-awaiting-node small', '.velmora-awaiting-link span',
  ]
  const cut = []
  for (const element of document.querySelectorAll(labels.join(', '))) {
    if (element.getClientRects().length === 0 || !element.textContent.trim()) continue
    if (element.scrollWidth > element.clientWidth + 1) cut.push(`"${element.textContent.trim()}" ${element.scrollWidth} > ${element.clientWidth}`)
  }
  const context = document.createElement('canvas').getContext('2d')
  for (const input of document.querySelectorAll('input[type="search"][placeholder]')) {
    if (input.getClientRects().length === 0) continue
    const style = getComputedStyle(input)
    context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
    const text = context.measureText(input.placeholder).width * 1.1
    if (text > room) cut.push(`placeholder "${input.placeholder}" ${Math.ceil(text)} > ${room}`)
  }
  return cut
})

test('chinese: at the default window the overview and library labels are whole in every language', async () => {
  const problems = []
  for (const language of ['en', 'zh-Hans', 'zh-Hant']) {
    for (const [name, { query = '', bridge = null }] of DEFAULT_VIEWS) {
      const before = language === 'en' ? null : `localStorage.setItem('kestrova.languagePreference', '${language}')`
      const { page, problems: pageProblems } = await openPage({ size: DEFAULT_SIZE, query, bridge, before })
      await ready(page)
      if (bridge) await page.locator('.velmora-device-card:visible').waitFor()
      await page.waitForTimeout(250)
      await shot(page, `chinese-${name}-default-${language}`)
      for (const label of await cutLabels(page)) problems.push(`${language} ${name}: ${label}`)
      assert.deepEqual(pageProblems, [], `${name} ${language}`)
      await page.close()
    }
  }
  assert.deepEqual(problems, [])
})
