// The library's source device follows the same paired test as the rest of the App.
import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { mountApp, settle } from './support/appMount.js'
import { localStatus, space, storedSettings } from './support/fixtures.js'

let app
beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  app?.unmount()
  vi.useRealTimers()
})

it.each([
  [{ device_count: 1, device_id: 'phone-1', device_name: "Alice's iPhone", device_info: null }, "Alice's iPhone"],
  [{ device_count: 1, device_id: 'phone-1', device_info: { model: 'iPhone 15 Pro' } }, 'iPhone 15 Pro'],
])('names the source device of %j as %s', async (paired, expected) => {
  const spaces = [space('s1', '/srv/one', 'One')]
  app = await mountApp({
    desktop_settings: () => storedSettings(spaces),
    backup_space_local_statuses: () => [localStatus('s1', paired)],
    network_performance_diagnostics: () => ({}),
    check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: 'https://192.168.1.20:8765', port: 8765 }),
  })
  app.wrapper.vm.selectView('photos')
  await settle()
  expect(app.wrapper.findComponent({ name: 'MediaLibraryResourcePanel' }).props('sourceLabel')).toBe(expected)
})
