// Lets fake time pass, then every pending promise and the zero-delay timers they leave settle.
import { vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

export async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
  await vi.advanceTimersByTimeAsync(0)
}
