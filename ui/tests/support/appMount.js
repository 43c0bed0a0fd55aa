// The App mounted over a fake native side, for tests that drive it with fake timers.
import { mount } from '@vue/test-utils'
import App from '../../src/App.vue'
import { installFakeBridge } from './fakeBridge.js'

import { settle } from './appTime.js'

export { settle }

// The desktop session of the selected space, which the App asks for on its own once a space
// is selected; a test that cares about it gives its own answers.
// An authorized session then reads the library, which starts empty here.
export const SESSION_ANSWERS = {
  authorize_backup_space_desktop: ({ spaceId }) => ({ backup_space_id: spaceId, base_url: 'https://192.168.1.20:8765', client_device_id: 'desktop-ui' }),
  receiver_devices: () => ({ devices: [] }),
  receiver_library_summary: () => ({ total_resources: 0, verified_resources: 0, verified_bytes: 0, resource_kinds: {}, background_scan: null }),
  receiver_library_resources: () => ({ items: [], has_more: false, next_cursor: null, next_offset: null, total: 0 }),
  receiver_cleanup_events: () => ({ events: [], total: 0 }),
}

export async function mountApp(handlers) {
  // The handlers object itself stays the bridge's: tests replace answers in it after mounting.
  for (const [command, answer] of Object.entries(SESSION_ANSWERS)) if (!(command in handlers)) handlers[command] = answer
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
