import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import App from '../src/App.vue'
import { installFakeBridge } from './support/fakeBridge.js'
import { settle, setHidden } from './support/appTime.js'
import { localStatus, space, storedSettings } from './support/fixtures.js'

let bridge
let wrapper

async function mountApp(handlers) {
  bridge = installFakeBridge(document, handlers)
  wrapper = mount(App, { attachTo: document.body })
  await settle()
  return wrapper
}


// A native side holding `spaces` that stores what it is given, as the settings file would.
function nativeSide(initialSpaces, statuses = (list) => list.map((s) => localStatus(s.id, { receiver_running: true }))) {
  const stored = { settings: storedSettings(initialSpaces) }
  return {
    stored,
    handlers: {
      desktop_settings: () => stored.settings,
      save_desktop_settings: ({ settings }) => {
        stored.settings = { ...settings, backup_spaces: settings.backup_spaces.map((s) => ({ ...s, volume_uuid: null })) }
        return stored.settings
      },
      backup_space_local_statuses: () => statuses(stored.settings.backup_spaces),
      network_performance_diagnostics: () => ({ bottleneck: null }),
      check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
      reveal_main_window: () => null,
      ensure_backup_space_receiver: () => ({ receiver_url: 'https://192.168.1.20:8765', port: 8765 }),
      authorize_backup_space_desktop: ({ spaceId }) => ({ backup_space_id: spaceId, base_url: 'https://192.168.1.20:8765', client_device_id: 'desktop-ui' }),
      receiver_devices: () => ({ devices: [] }),
      remove_backup_space_receiver_session: () => null,
    },
  }
}

beforeEach(() => {
  vi.useFakeTimers()
  setHidden(false)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  bridge?.remove()
  vi.useRealTimers()
  document.body.innerHTML = ''
  document.documentElement.className = ''
})

describe('start-up with the native bridge', () => {
  it('loads the settings, then starts status, Wi-Fi and update checks, and reveals the drawn window', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One')], (list) => list.map((s) => localStatus(s.id, { receiver_running: false })))
    await mountApp(native.handlers)
    const names = bridge.names()
    expect(names[0]).toBe('desktop_settings')
    for (const cmd of ['backup_space_local_statuses', 'network_performance_diagnostics', 'check_for_app_update', 'reveal_main_window', 'ensure_backup_space_receiver']) {
      expect(names).toContain(cmd)
    }
    expect(names.indexOf('reveal_main_window')).toBeGreaterThan(names.indexOf('check_for_app_update'))
    expect(bridge.of('ensure_backup_space_receiver')[0].args).toEqual({ spaceId: 's1' })
    expect(bridge.of('reveal_main_window')[0].args).toEqual({})
    expect(wrapper.get('main.desktop-app').attributes('data-presentation-state')).toBe('receiver-unavailable')
    expect(wrapper.find('.backup-space-nav-item.active').text()).toContain('One')
  })

  it('retries a failing settings load seven times over 2,510 ms, then shows the failure surface', async () => {
    const handlers = nativeSide([]).handlers
    handlers.desktop_settings = () => { throw 'unable to parse desktop settings: expected value at line 1 column 1' }
    bridge = installFakeBridge(document, handlers)
    wrapper = mount(App, { attachTo: document.body })
    await settle(2509)
    expect(bridge.of('desktop_settings')).toHaveLength(6)
    expect(wrapper.find('.startup-failure').exists()).toBe(false)
    await settle(1)
    expect(bridge.of('desktop_settings')).toHaveLength(7)
    await settle(10)
    const surface = wrapper.get('.startup-failure')
    expect(surface.text()).toContain('Desktop settings unavailable')
    expect(surface.get('b').text()).toBe('unable to parse desktop settings: expected value at line 1 column 1')
    expect(bridge.names()).toContain('reveal_main_window')
    expect(bridge.names()).not.toContain('check_for_app_update')
    expect(wrapper.vm.issues.currentIssue.value).toBeNull()

    handlers.desktop_settings = (_args, index) => (index >= 8 ? storedSettings([]) : Promise.reject('still broken'))
    await wrapper.get('.startup-failure-restart').trigger('click')
    await settle(3000)
    expect(bridge.of('desktop_settings')).toHaveLength(9)
    expect(wrapper.find('.desktop-shell-frame').exists()).toBe(true)
  })

  it('stops at the first successful try', async () => {
    const native = nativeSide([])
    native.handlers.desktop_settings = (_args, index) => (index < 2 ? Promise.reject('not ready') : native.stored.settings)
    await mountApp(native.handlers)
    await settle(1000)
    expect(bridge.of('desktop_settings')).toHaveLength(3)
    expect(wrapper.find('.backup-spaces-empty-panel').exists()).toBe(true)
    expect(wrapper.get('main').attributes('data-presentation-state')).toBe('no-backup-spaces')
  })
})

describe('status poll', () => {
  it('polls every second while visible and every eight seconds while hidden', async () => {
    await mountApp(nativeSide([space('s1', '/srv/one')]).handlers)
    const polls = () => bridge.of('backup_space_local_statuses').length
    const before = polls()
    await settle(3000)
    expect(polls() - before).toBe(3)
    setHidden(true)
    const hiddenStart = polls()
    await settle(7999)
    expect(polls()).toBe(hiddenStart)
    await settle(1)
    expect(polls()).toBe(hiddenStart + 1)
    setHidden(false)
    await settle(0)
    expect(polls()).toBe(hiddenStart + 2)
  })

  it('keeps one load in flight and loads once more for a forced refresh', async () => {
    const native = nativeSide([space('s1', '/srv/one')])
    let release
    const slow = native.handlers.backup_space_local_statuses
    await mountApp(native.handlers)
    native.handlers.backup_space_local_statuses = () => new Promise((resolve) => { release = () => resolve(slow()) })
    const before = bridge.of('backup_space_local_statuses').length
    await settle(5000)
    expect(bridge.of('backup_space_local_statuses').length - before).toBe(1)
    wrapper.get('.toolbar-refresh-button').trigger('click')
    await settle(0)
    expect(bridge.of('backup_space_local_statuses').length - before).toBe(1)
    native.handlers.backup_space_local_statuses = slow
    release()
    await settle(0)
    expect(bridge.of('backup_space_local_statuses').length - before).toBe(2)
    expect(wrapper.vm.ctx.notice.value).toBe('Backup space panels refreshed.')
  })

  it('changes no state for an unchanged answer and picks up a space created on the phone', async () => {
    const native = nativeSide([space('s1', '/srv/one')])
    await mountApp(native.handlers)
    const first = wrapper.vm.polling.backupSpaceLocalStatuses.value
    await settle(2000)
    expect(wrapper.vm.polling.backupSpaceLocalStatuses.value).toBe(first)
    native.stored.settings = { ...native.stored.settings, backup_spaces: [...native.stored.settings.backup_spaces, { ...space('phone-made', '/srv/phone'), volume_uuid: 'AB12', device_id: 'x' }] }
    await settle(1000)
    expect(wrapper.vm.spaces.backupSpaces.value.map((s) => s.id)).toEqual(['s1', 'phone-made'])
    // Only the five fields of a space are kept; the native save fills in the rest again.
    expect(Object.keys(wrapper.vm.spaces.backupSpaces.value[1])).toEqual(['id', 'name', 'path', 'created_at', 'updated_at'])
    expect(wrapper.vm.polling.backupSpaceLocalStatuses.value).not.toBe(first)
  })
})

describe('backup space flows', () => {
  it('adds a chosen folder through the draft and saves it with the known ids', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One')])
    native.handlers.choose_backup_directory = () => '/srv/Family Photos'
    await mountApp(native.handlers)
    await wrapper.get('.sidebar-add-space-button').trigger('click')
    await settle()
    expect(bridge.of('choose_backup_directory')[0].args).toEqual({ title: 'Choose a backup directory' })
    const input = document.getElementById('backup-space-draft-name')
    expect(input.value).toBe('Family Photos')
    input.value = 'Family'
    input.dispatchEvent(new Event('input'))
    document.getElementById('backup-space-draft').dispatchEvent(new Event('submit'))
    await settle()
    const save = bridge.of('save_desktop_settings').at(-1).args
    expect(save.settings.backup_spaces.map((s) => s.name)).toEqual(['One', 'Family'])
    expect(save.knownBackupSpaceIds).toEqual(save.settings.backup_spaces.map((s) => s.id))
    expect(save.settings.backup_spaces[1]).not.toHaveProperty('volume_uuid')
    expect(wrapper.vm.spaces.selectedBackupSpace.value.name).toBe('Family')
    expect(document.getElementById('backup-space-draft')).toBeNull()
    expect(wrapper.vm.ctx.notice.value).toBe('Backup space saved and selected. Its panel is shown on the right.')
  })

  it('selects the existing space and raises a duplicate-folder issue for a folder in use', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One'), space('s2', '/srv/Photos', 'Photos')])
    native.handlers.choose_backup_directory = () => '/SRV/photos/'
    await mountApp(native.handlers)
    await wrapper.get('.sidebar-add-space-button').trigger('click')
    await settle()
    expect(wrapper.vm.spaces.selectedBackupSpaceID.value).toBe('s2')
    expect(wrapper.vm.ctx.notice.value).toBe('This folder is already used by Photos. Select another folder.')
    expect(wrapper.vm.issues.currentIssue.value).toMatchObject({ kind: 'duplicate-folder', fingerprint: 'duplicate-folder:s2:s2' })
    expect(bridge.of('save_desktop_settings')).toHaveLength(0)
  })

  it('renames, and puts the old name back when the save fails', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One')])
    await mountApp(native.handlers)
    const { spaces } = wrapper.vm
    spaces.startRenameBackupSpace(spaces.selectedBackupSpace.value)
    spaces.editingBackupSpaceName.value = '  Renamed  '
    expect(await spaces.saveBackupSpaceName(spaces.selectedBackupSpace.value)).toBe(true)
    expect(native.stored.settings.backup_spaces[0].name).toBe('Renamed')
    expect(spaces.editingBackupSpaceID.value).toBe('')

    native.handlers.save_desktop_settings = () => { throw 'desktop settings write lock failed' }
    spaces.startRenameBackupSpace(spaces.selectedBackupSpace.value)
    spaces.editingBackupSpaceName.value = 'Other'
    expect(await spaces.saveBackupSpaceName(spaces.selectedBackupSpace.value)).toBe(false)
    expect(spaces.selectedBackupSpace.value.name).toBe('Renamed')
    expect(spaces.editingBackupSpaceID.value).toBe('s1')
    expect(wrapper.vm.ctx.notice.value).toBe('The new name was not saved. Keep editing and try again.')
  })

  it('removes the selected space after confirmation and selects the first remaining one', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One'), space('s2', '/srv/two', 'Two')])
    await mountApp(native.handlers)
    const item = wrapper.findAll('.backup-space-nav-item')[1]
    await item.trigger('contextmenu', { clientX: 5000, clientY: 20 })
    await settle()
    const menu = wrapper.get('.backup-space-context-menu')
    expect(menu.attributes('style')).toContain(`left: ${window.innerWidth - 230}px`)
    expect(wrapper.vm.spaces.selectedBackupSpaceID.value).toBe('s2')
    await menu.get('.danger-menu-item').trigger('click')
    await settle()
    expect(wrapper.get('.confirm-dialog').text()).toContain('Two')
    await wrapper.get('.confirm-dialog button.danger').trigger('click')
    await settle()
    expect(bridge.of('remove_backup_space_receiver_session')[0].args).toEqual({ spaceId: 's2' })
    const save = bridge.of('save_desktop_settings').at(-1).args
    expect(save.knownBackupSpaceIds).toEqual(['s1', 's2'])
    expect(save.settings.backup_spaces.map((s) => s.id)).toEqual(['s1'])
    expect(save.settings.backup_root).toBe('/srv/one')
    expect(wrapper.vm.spaces.selectedBackupSpaceID.value).toBe('s1')
    expect(wrapper.find('.confirm-dialog').exists()).toBe(false)
    expect(wrapper.vm.ctx.notice.value).toBe('Backup space removed. The folder and files were not deleted.')
  })

  it('removing the last space leaves no selection and an unconfirmed empty root', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One')])
    await mountApp(native.handlers)
    wrapper.vm.ctx.pendingRemoval.value = wrapper.vm.spaces.selectedBackupSpace.value
    expect(await wrapper.vm.spaces.removeBackupSpace()).toBe(true)
    expect(bridge.of('save_desktop_settings').at(-1).args.settings).toMatchObject({ backup_root: '', backup_root_confirmed: false, backup_spaces: [] })
    expect(wrapper.vm.spaces.selectedBackupSpaceID.value).toBe('')
    await settle()
    expect(wrapper.find('.backup-spaces-empty-panel').exists()).toBe(true)
  })

  it('relinks a moved folder, stops the old receiver and starts the new one', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One'), space('s2', '/srv/two', 'Two')])
    native.handlers.choose_backup_directory = () => '/mnt/disk/one'
    await mountApp(native.handlers)
    const before = bridge.calls.length
    expect(await wrapper.vm.spaces.relinkBackupSpaceFolder(wrapper.vm.spaces.selectedBackupSpace.value)).toBe(true)
    await settle()
    const names = bridge.calls.slice(before).map((c) => c.cmd)
    expect(names.slice(0, 3)).toEqual(['choose_backup_directory', 'save_desktop_settings', 'remove_backup_space_receiver_session'])
    expect(names).toContain('ensure_backup_space_receiver')
    expect(native.stored.settings.backup_spaces[0].path).toBe('/mnt/disk/one')
    // The interactive receiver start that follows the relink speaks last.
    expect(wrapper.vm.ctx.notice.value).toBe('One is ready for device backup on port 8765.')

    native.handlers.choose_backup_directory = () => '/srv/TWO'
    expect(await wrapper.vm.spaces.relinkBackupSpaceFolder(wrapper.vm.spaces.selectedBackupSpace.value)).toBe(false)
    expect(wrapper.vm.issues.currentIssue.value.kind).toBe('duplicate-folder')
  })

  it('offers only overview and settings without a paired space and explains a refused view', async () => {
    await mountApp(nativeSide([space('s1', '/srv/one')]).handlers)
    expect(wrapper.findAll('.topbar-tab')).toHaveLength(0)
    wrapper.vm.selectView('photos')
    await settle()
    expect(wrapper.vm.view).toBe('overview')
    expect(wrapper.vm.ctx.notice.value).toBe('Choose or add a backup space before using pairing, contents, cleanup, or system tools.')
  })
})

describe('overview figures', () => {
  it('count the receiver library of a paired space, loaded once uploads exist', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One')], (list) => list.map((s) => localStatus(s.id, {
      device_count: 1, device_connected: true, device_id: 'phone-1', verified_resource_count: 3, resource_count: 3,
      verified_bytes: 3000, latest_upload_at: '2026-05-01T09:30:00Z',
    })))
    native.handlers.receiver_library_summary = () => ({
      verified_resources: 3, latest_upload_at: '2026-05-01T09:30:00Z', media_counts: { photo: 2, video: 1 },
    })
    await mountApp(native.handlers)
    await vi.advanceTimersByTimeAsync(1500)
    await settle()
    expect(bridge.names()).toContain('receiver_library_summary')
    const figure = (id) => wrapper.find(`[data-kestrova-overview-stat="${id}"]`).attributes('data-kestrova-value')
    expect([figure('photos'), figure('videos')]).toEqual(['2', '1'])
  })

  it('counts photos and videos from the receiver library, and again once the poll sees new uploads', async () => {
    const native = nativeSide([space('s1', '/srv/one', 'One')])
    const paired = { device_count: 1, device_id: 'phone-1', device_connected: true }
    let uploaded = { at: '2024-05-01T10:00:00Z', photos: 1, videos: 0 }
    const statuses = (list) => list.map((s) => localStatus(s.id, { ...paired, latest_upload_at: uploaded.at, verified_resource_count: uploaded.photos + uploaded.videos }))
    const summary = () => ({ media_counts: { photo: uploaded.photos, video: uploaded.videos, other: 0 }, latest_upload_at: uploaded.at,
      verified_resources: uploaded.photos + uploaded.videos, verified_bytes: 0, device_count: 1 })
    await mountApp({
      ...native.handlers, backup_space_local_statuses: () => statuses(native.stored.settings.backup_spaces),
      receiver_library_summary: summary, receiver_library_resources: () => ({ resources: [], total: 0, offset: 0, next_cursor: null }),
      receiver_cleanup_events: () => ({ events: [], total: 0 }),
    })
    const card = (id) => wrapper.get(`[data-kestrova-overview-stat="${id}"] .overview-stat-value`).text()
    expect([card('photos'), card('videos')]).toEqual(['1', '0'])
    uploaded = { at: '2024-05-01T10:05:00Z', photos: 3, videos: 1 }
    await settle(1000)
    await settle()
    expect([card('photos'), card('videos')]).toEqual(['3', '1'])
  })
})
