// What the global tooltip shows for an anchor and where it goes. Pure functions of the DOM.
export const TOOLTIP_ID = 'kestrova-global-tooltip'
export const ANCHOR_SELECTOR = '[data-kestrova-tooltip], [data-kestrova-overflow-tooltip]'
export const PLAIN_DELAY_MS = 120
export const OVERFLOW_DELAY_MS = 480
export const FOCUS_DELAY_MS = 30
export const EDGE_MARGIN = 12
export const ANCHOR_GAP = 10
export const ARROW_INSET = 14

const HIDDEN_SELECTOR = '.sr-only, [aria-hidden="true"], [hidden], [role="tooltip"]'
const STRUCTURED = ['category', 'title', 'detail', 'path-label', 'path']

export const normalize = (text) => (text ?? '').replace(/\s+/g, ' ').trim()

export function topmostModal(doc = document) {
  const modals = [...doc.querySelectorAll('[aria-modal="true"]')].filter((element) => element.isConnected)
  return modals[modals.length - 1] ?? null
}

export function insideModalScope(element, doc = document) {
  const modal = topmostModal(doc)
  return !modal || modal.contains(element)
}

export function anchorOf(target, doc = document) {
  if (!(target instanceof Element)) return null
  const anchor = target.closest(ANCHOR_SELECTOR)
  if (!anchor || anchor.closest('.ks-global-tooltip')) return null
  return insideModalScope(anchor, doc) ? anchor : null
}

function shownByStyle(element) {
  const style = getComputedStyle(element)
  const opacity = style.opacity === '' ? 1 : Number(style.opacity)
  return style.display !== 'none' && style.visibility !== 'hidden' && opacity !== 0
}

export function visibleText(element) {
  const pieces = []
  const walker = element.ownerDocument.createTreeWalker(element, NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement
    if (!parent || parent.closest(HIDDEN_SELECTOR) || !shownByStyle(parent)) continue
    pieces.push(node.textContent)
  }
  return normalize(pieces.join(' '))
}

export const overflows = (element) => element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1

const structured = (anchor, name) => normalize(anchor.getAttribute(`data-kestrova-tooltip-${name}`))

export function tooltipContent(anchor) {
  const isOverflowAnchor = anchor.hasAttribute('data-kestrova-overflow-tooltip')
  const t = normalize(anchor.hasAttribute('data-kestrova-tooltip')
    ? anchor.getAttribute('data-kestrova-tooltip')
    : anchor.getAttribute('data-kestrova-overflow-tooltip'))
  const values = Object.fromEntries(STRUCTURED.map((name) => [name, structured(anchor, name)]))
  const s = values.title || values.detail || values.path || values.category || values['path-label']
  const isStructured = STRUCTURED.some((name) => values[name] !== '')
  let text
  if (isOverflowAnchor) {
    if (!overflows(anchor)) return null
    text = t || normalize(anchor.getAttribute('aria-label')) || visibleText(anchor) || s
    if (!text) return null
  } else {
    if (!t && !s) return null
    text = t || s
    if (!isStructured && text === visibleText(anchor) && !overflows(anchor)) return null
  }
  const parts = text.split(/\s+·\s+/).map(normalize).filter((part) => part !== '')
  const detail = values.detail || (!isStructured ? parts.slice(1).join(' · ') : '')
  return {
    category: values.category,
    title: values.title || parts[0] || text,
    detail,
    pathLabel: values['path-label'],
    path: values.path,
    structured: isStructured,
    primary: Boolean(values.category || values.title || values.detail),
    rich: isStructured || Boolean(detail) || Boolean(values.path),
  }
}

const clamp = (value, low, high) => Math.min(Math.max(value, low), high)

// anchorRect and tipRect: {left, top, right, bottom, width, height}; viewport: {width, height}
export function placeTooltip(anchorRect, tipRect, viewport, preferred) {
  const A = anchorRect
  const T = tipRect
  const room = { top: A.top - EDGE_MARGIN, bottom: viewport.height - A.bottom - EDGE_MARGIN, left: A.left - EDGE_MARGIN, right: viewport.width - A.right - EDGE_MARGIN }
  const need = { top: T.height + ANCHOR_GAP, bottom: T.height + ANCHOR_GAP, left: T.width + ANCHOR_GAP, right: T.width + ANCHOR_GAP }
  const base = ['top', 'bottom', 'right', 'left']
  const order = base.includes(preferred) ? [preferred, ...base.filter((side) => side !== preferred)] : base
  let side = order.find((candidate) => room[candidate] >= need[candidate])
  if (!side) side = order.reduce((best, candidate) => (room[candidate] > room[best] ? candidate : best), order[0])
  const cx = A.left + A.width / 2
  const cy = A.top + A.height / 2
  let x = side === 'right' ? A.right + ANCHOR_GAP : side === 'left' ? A.left - T.width - ANCHOR_GAP : cx - T.width / 2
  let y = side === 'bottom' ? A.bottom + ANCHOR_GAP : side === 'top' ? A.top - T.height - ANCHOR_GAP : cy - T.height / 2
  x = clamp(x, EDGE_MARGIN, Math.max(EDGE_MARGIN, viewport.width - T.width - EDGE_MARGIN))
  y = clamp(y, EDGE_MARGIN, Math.max(EDGE_MARGIN, viewport.height - T.height - EDGE_MARGIN))
  const arrowX = clamp(cx - x, ARROW_INSET, Math.max(ARROW_INSET, T.width - ARROW_INSET))
  const arrowY = clamp(cy - y, ARROW_INSET, Math.max(ARROW_INSET, T.height - ARROW_INSET))
  return { side, left: Math.round(x), top: Math.round(y), arrowX: Math.round(arrowX), arrowY: Math.round(arrowY) }
}
