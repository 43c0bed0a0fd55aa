// The App mounted over a fake native side, for tests that drive it with fake timers.
import { vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import App from '../../src/App.vue'
import { installFakeBridge } from './fakeBridge.js'

// Runs the fake timers forward and lets the promises they released settle.
export async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms)
  await flushPromises()
  await vi.advanceTimersByTimeAsync(0)
}

export async function mountApp(handlers) {
  const bridge = installFakeBridge(document, handlers)
  const wrapper = mount(App, { attachTo: document.body })
  await settle()
  return {
    wrapper,
    bridge,
    unmount() {
      wrapper.unmount()
      bridge.remove()
      document.body.innerHTML = ''
      document.documentElement.className = ''
    },
  }
}
