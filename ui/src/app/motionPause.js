// Stops the page's endless decorative motion while nobody can see it: at once when the page is
// hidden (the window unmapped or minimised), and after a few seconds when the window has lost the
// focus, so a quick switch to another window does not flicker the lights. Coming back runs them
// again. The motion stands still through the `motion-paused` class on the root (global.css).

export const MOTION_PAUSED_CLASS = 'motion-paused'
export const UNFOCUSED_PAUSE_MS = 5000

export function installMotionPause({ doc = document, win = window, delayMs = UNFOCUSED_PAUSE_MS } = {}) {
  const root = doc.documentElement
  let timer = null
  const cancel = () => {
    if (timer !== null) win.clearTimeout(timer)
    timer = null
  }
  const pause = (paused) => root.classList.toggle(MOTION_PAUSED_CLASS, paused)
  // Only a blur the page was told of counts: a window never focused (no window manager, a
  // driver) is still looked at.
  let blurred = false
  const startBlurTimer = () => {
    if (doc.hidden || timer !== null) return
    timer = win.setTimeout(() => {
      timer = null
      pause(true)
    }, delayMs)
  }
  const onFocus = () => {
    blurred = false
    cancel()
    if (!doc.hidden) pause(false)
  }
  const onBlur = () => {
    blurred = true
    startBlurTimer()
  }
  const onVisibility = () => {
    cancel()
    pause(doc.hidden)
    // Shown again without the focus: seen until the usual delay passes without it.
    if (!doc.hidden && blurred) startBlurTimer()
  }
  doc.addEventListener('visibilitychange', onVisibility)
  win.addEventListener('focus', onFocus)
  win.addEventListener('blur', onBlur)
  if (doc.hidden) pause(true)
  return () => {
    cancel()
    doc.removeEventListener('visibilitychange', onVisibility)
    win.removeEventListener('focus', onFocus)
    win.removeEventListener('blur', onBlur)
    pause(false)
  }
}
