import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import KsGlobalTooltip from '../src/components/KsGlobalTooltip.vue'
import { placeTooltip, tooltipContent } from '../src/tooltip/tooltipModel.js'

function anchor(html) {
  const host = document.createElement('div')
  host.innerHTML = html
  document.body.append(host)
  return host.firstElementChild
}

describe('tooltip content', () => {
  afterEach(() => { document.body.innerHTML = '' })

  it('shows nothing that repeats a fully visible label', () => {
    expect(tooltipContent(anchor('<button data-kestrova-tooltip="Close">Close</button>'))).toBeNull()
    expect(tooltipContent(anchor('<button data-kestrova-tooltip="Close the window">Close</button>')).title).toBe('Close the window')
  })

  it('splits a plain text at the middle dot into title and detail', () => {
    const content = tooltipContent(anchor('<span data-kestrova-tooltip="Folder · Photos · /srv/photos"></span>'))
    expect(content).toMatchObject({ title: 'Folder', detail: 'Photos · /srv/photos', rich: true, structured: false })
  })

  it('takes structured attributes over the text', () => {
    const content = tooltipContent(anchor('<button data-kestrova-tooltip="" data-kestrova-tooltip-category="Backup space" data-kestrova-tooltip-title="Photos" data-kestrova-tooltip-path-label="Path" data-kestrova-tooltip-path="/srv/p">i</button>'))
    expect(content).toMatchObject({ category: 'Backup space', title: 'Photos', path: '/srv/p', pathLabel: 'Path', primary: true, structured: true, rich: true })
  })

  it('shows an overflow tooltip only while the text overflows', () => {
    const element = anchor('<span data-kestrova-overflow-tooltip="">A long name</span>')
    expect(tooltipContent(element)).toBeNull()
    Object.defineProperty(element, 'scrollWidth', { value: 300 })
    Object.defineProperty(element, 'clientWidth', { value: 100 })
    expect(tooltipContent(element).title).toBe('A long name')
  })
})

describe('tooltip placement', () => {
  const viewport = { width: 1000, height: 700 }
  const rect = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height })

  it.each([
    ['prefers top', rect(400, 300, 100, 30), rect(0, 0, 120, 40), undefined, 'top', 390, 250],
    ['goes below an anchor at the top edge', rect(400, 5, 100, 30), rect(0, 0, 120, 40), undefined, 'bottom', 390, 45],
    ['honours a preferred side with room', rect(100, 300, 100, 30), rect(0, 0, 120, 40), 'right', 'right', 210, 295],
    ['takes the side with most room when none fits', rect(10, 10, 980, 680), rect(0, 0, 300, 200), undefined, 'top', 350, 12],
  ])('%s', (_name, a, t, preferred, side, left, top) => {
    const placed = placeTooltip(a, t, viewport, preferred)
    expect(placed).toMatchObject({ side, left, top })
    expect(placed.arrowX).toBeGreaterThanOrEqual(14)
  })
})

describe('KsGlobalTooltip timing', () => {
  let wrapper
  beforeEach(() => {
    vi.useFakeTimers()
    wrapper = mount(KsGlobalTooltip, { attachTo: document.body })
  })
  afterEach(() => {
    wrapper.unmount()
    vi.useRealTimers()
    document.body.innerHTML = ''
  })
  const tip = () => document.getElementById('kestrova-global-tooltip')
  const shown = () => tip().classList.contains('ks-global-tooltip-visible')

  it('shows a plain tooltip after 120 ms of hover and links it', async () => {
    const button = anchor('<button data-kestrova-tooltip="Open the folder" aria-describedby="other">Open</button>')
    button.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(119)
    expect(shown()).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(shown()).toBe(true)
    expect(button.getAttribute('aria-describedby')).toBe('other kestrova-global-tooltip')
    button.dispatchEvent(new PointerEvent('pointerout', { bubbles: true }))
    await nextTick()
    expect(shown()).toBe(false)
    expect(button.getAttribute('aria-describedby')).toBe('other')
  })

  it('waits 480 ms for an overflow tooltip and 30 ms after keyboard focus', async () => {
    const name = anchor('<span data-kestrova-overflow-tooltip="">A very long backup space name</span>')
    Object.defineProperty(name, 'scrollWidth', { value: 300 })
    Object.defineProperty(name, 'clientWidth', { value: 100 })
    name.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(479)
    expect(shown()).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(shown()).toBe(true)

    const button = anchor('<button data-kestrova-tooltip="Refresh the status">R</button>')
    // Focus from a script (a dialog focusing its Close button on open) shows nothing.
    button.focus()
    await vi.advanceTimersByTimeAsync(100)
    expect(tip().textContent).not.toContain('Refresh the status')
    button.blur()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab' }))
    button.focus()
    await vi.advanceTimersByTimeAsync(30)
    expect(tip().textContent).toContain('Refresh the status')
    button.dispatchEvent(new PointerEvent('pointerout', { bubbles: true }))
    await nextTick()
    expect(shown()).toBe(true)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(shown()).toBe(false)
  })

  it('gives anchors behind a modal dialog no tooltip and hides one when a dialog opens', async () => {
    const button = anchor('<button data-kestrova-tooltip="Behind the dialog">B</button>')
    button.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(120)
    expect(shown()).toBe(true)
    anchor('<section aria-modal="true" role="dialog"><button data-kestrova-tooltip="Inside">I</button></section>')
    await vi.advanceTimersByTimeAsync(0)
    expect(shown()).toBe(false)
    button.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(200)
    expect(shown()).toBe(false)
  })
})
