import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMotionPause, MOTION_PAUSED_CLASS } from '../src/app/motionPause.js'

// A page whose visibility the test sets, and a window whose focus events it sends.
function page({ hidden = false } = {}) {
  const doc = Object.assign(new EventTarget(), { hidden, documentElement: document.createElement('html') })
  const win = Object.assign(new EventTarget(), {
    setTimeout: (...args) => setTimeout(...args),
    clearTimeout: (timer) => clearTimeout(timer),
  })
  const paused = () => doc.documentElement.classList.contains(MOTION_PAUSED_CLASS)
  const show = (shown) => {
    doc.hidden = !shown
    doc.dispatchEvent(new Event('visibilitychange'))
  }
  const send = (name) => win.dispatchEvent(new Event(name))
  return { doc, win, paused, show, send }
}

describe('motion pause', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('pauses at once while hidden and runs again when shown', () => {
    const p = page({ hidden: true })
    installMotionPause({ doc: p.doc, win: p.win, delayMs: 5000 })
    expect(p.paused()).toBe(true)
    p.show(true)
    expect(p.paused()).toBe(false)
    p.show(false)
    expect(p.paused()).toBe(true)
  })

  it('pauses only after the window stayed unfocused for the delay', () => {
    const p = page()
    installMotionPause({ doc: p.doc, win: p.win, delayMs: 5000 })
    // A window never told of a blur (no window manager) keeps its motion.
    vi.advanceTimersByTime(60000)
    expect(p.paused()).toBe(false)
    p.send('blur')
    vi.advanceTimersByTime(4000)
    p.send('focus')
    vi.advanceTimersByTime(60000)
    expect(p.paused()).toBe(false)
    p.send('blur')
    p.send('blur')
    vi.advanceTimersByTime(4999)
    expect(p.paused()).toBe(false)
    vi.advanceTimersByTime(1)
    expect(p.paused()).toBe(true)
    p.send('focus')
    expect(p.paused()).toBe(false)
  })

  it('runs a page shown again unfocused until the delay passes, and keeps a hidden page paused on focus', () => {
    const p = page()
    installMotionPause({ doc: p.doc, win: p.win, delayMs: 5000 })
    p.send('blur')
    p.show(false)
    vi.advanceTimersByTime(10000)
    expect(p.paused()).toBe(true)
    p.show(true)
    expect(p.paused()).toBe(false)
    vi.advanceTimersByTime(5000)
    expect(p.paused()).toBe(true)
    p.show(false)
    p.send('focus')
    expect(p.paused()).toBe(true)
    p.show(true)
    vi.advanceTimersByTime(60000)
    expect(p.paused()).toBe(false)
  })

  it('lets the motion run and stops listening once removed', () => {
    const p = page()
    const remove = installMotionPause({ doc: p.doc, win: p.win, delayMs: 5000 })
    p.send('blur')
    remove()
    vi.advanceTimersByTime(10000)
    p.show(false)
    expect(p.paused()).toBe(false)
  })
})
