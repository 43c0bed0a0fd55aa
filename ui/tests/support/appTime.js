// Moving an App mounted under fake timers along: run the timers due within `ms`, then every
// pending promise; and switching the document between visible and hidden.
import { vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

export async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
  await vi.advanceTimersByTimeAsync(0)
}

export function setHidden(hidden) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') })
  document.dispatchEvent(new Event('visibilitychange'))
}
