// Every view in Simplified and Traditional Chinese at the smallest window, screenshotted and
// checked for text that the layout cuts off: a text clipped in Chinese that is whole in English
// is a translation the layout has no room for.
import assert from 'node:assert/strict'
import { SIZES, test } from './harness.mjs'
import { shootEveryView } from './views.mjs'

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
