// The settings view inside the App with a fake native side: autosave, reload, log storage, checks
// and updates.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import App from '../src/App.vue'
import { mountApp, settle } from './support/appMount.js'
import { localStatus, space, storedSettings } from './support/fixtures.js'
import { logStoragePathLabel } from '../src/app/useLogStorage.js'

let app
let bridge
let wrapper

// A native side that stores what it is given; `gate` holds saves until released.
function nativeSide(spaces = [space('s1', '/srv/one', 'One')]) {
  const native = {
    stored: storedSettings(spaces),
    saveFailures: 0,
    gate: null,
    summary: { path: '/home/alex/Pictures/Kestrova Library/.kestrova/logs', bytes: 3 * 1024 * 1024, file_count: 4 },
  }
  native.handlers = {
    desktop_settings: () => native.stored,
    save_desktop_settings: async ({ settings }) => {
      if (native.gate) await native.gate.promise
      if (native.saveFailures > 0) {
        native.saveFailures -= 1
        throw 'unable to save desktop settings: Permission denied (os error 13)'
      }
      native.stored = settings
      return settings
    },
    backup_space_local_statuses: () => native.stored.backup_spaces.map((s) => localStatus(s.id, { receiver_port: 8770 })),
    network_performance_diagnostics: () => ({}),
    check_for_app_update: () => ({ configured: true, channel: 'stable', currentVersion: '1.2.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: 'https://192.168.1.20:8765', port: 8765 }),
    kestrova_log_storage_summary: () => native.summary,
    clear_kestrova_logs: () => ({ ...native.summary, bytes: 0, file_count: 0 }),
    desktop_environment_check: () => ({ receiver_reachable: true, logs_directory: '/x/.kestrova/logs', checked_at: '2025-01-01T00:00:00Z' }),
    open_filesystem_path: () => null,
  }
  native.hold = () => {
    let release
    native.gate = { promise: new Promise((resolve) => { release = resolve }) }
    return () => {
      native.gate = null
      release()
    }
  }
  return native
}

async function openSettings(native) {
  app = await mountApp(native.handlers)
  wrapper = app.wrapper
  bridge = app.bridge
  wrapper.vm.selectView('settings')
  // The settings chunk loads on first use.
  await vi.dynamicImportSettled()
  await settle()
  expect(wrapper.find('#settings-page-title').exists()).toBe(true)
  return wrapper
}

const saves = () => bridge.of('save_desktop_settings')
const saveBar = () => wrapper.get('.velmora-settings-savebar')
const archiveButton = (rule) => wrapper.get(`.velmora-archive-segmented [data-value="${rule}"]`)
const toggle = async (key) => {
  const input = wrapper.get(`[data-setting-key="${key}"]`)
  input.element.checked = !input.element.checked
  await input.trigger('change')
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
})

afterEach(() => {
  app?.unmount()
  app = null
  vi.useRealTimers()
})

describe('autosave', () => {
  it('in the browser preview saves every change and leaves settings on Close', async () => {
    wrapper = mount(App, { attachTo: document.body })
    app = { unmount: () => { wrapper.unmount(); document.body.innerHTML = '' } }
    await settle()
    wrapper.vm.selectView('settings')
    await vi.dynamicImportSettled()
    await settle()
    for (const _ of [1, 2]) {
      await toggle('launch_at_login')
      await settle()
      expect(saveBar().classes()).toContain('state-saved')
    }
    wrapper.vm.baseline.closeSettingsView()
    await settle()
    expect(wrapper.vm.view).not.toBe('settings')
  })

  it('saves a changed switch at once, then shows saved for 2.4 s', async () => {
    const native = nativeSide()
    await openSettings(native)
    await toggle('launch_at_login')
    await settle()
    expect(saves()).toHaveLength(1)
    expect(saves()[0].args.settings.launch_at_login).toBe(false)
    expect(saves()[0].args.knownBackupSpaceIds).toEqual(['s1'])
    expect(saveBar().classes()).toContain('state-saved')
    expect(saveBar().text()).toBe('All changes are applied and saved on this computer.')
    await settle(2399)
    expect(saveBar().classes()).toContain('state-saved')
    await settle(1)
    expect(saveBar().classes()).toContain('state-idle')
    await settle(1000)
    expect(saves()).toHaveLength(1)
  })

  it('saves a change made without a commit 280 ms after the last change', async () => {
    const native = nativeSide()
    await openSettings(native)
    wrapper.vm.ctx.settings.value.start_receiver_on_open = false
    await settle(200)
    wrapper.vm.ctx.settings.value.warn_before_sleep_interrupts = false
    await settle(279)
    expect(saves()).toHaveLength(0)
    expect(saveBar().classes()).toContain('state-saving')
    await settle(1)
    expect(saves()).toHaveLength(1)
    expect(saves()[0].args.settings).toMatchObject({ start_receiver_on_open: false, warn_before_sleep_interrupts: false })
  })

  it('keeps one save in flight and follows two quick changes with one save of the final values', async () => {
    const native = nativeSide()
    await openSettings(native)
    const release = native.hold()
    await toggle('launch_at_login')
    await settle()
    await archiveButton('yyyy').trigger('click')
    await archiveButton('flat').trigger('click')
    await settle(1000)
    expect(saves()).toHaveLength(1)
    release()
    await settle(1000)
    expect(saves()).toHaveLength(2)
    expect(saves()[1].args.settings).toMatchObject({ launch_at_login: false, archive_rule: 'flat' })
    expect(native.stored.archive_rule).toBe('flat')
  })

  it('ignores the archive rule already set, and a language change saves unchanged settings', async () => {
    const native = nativeSide()
    await openSettings(native)
    await archiveButton('yyyy-mm').trigger('click')
    await settle(1000)
    expect(saves()).toHaveLength(0)

    // "system": no language is checked and the group has no tab stop.
    const languages = wrapper.findAll('.velmora-language-segmented [role="radio"]')
    expect(languages.map((b) => b.attributes('tabindex'))).toEqual(['-1', '-1', '-1'])
    expect(languages.some((b) => b.attributes('aria-checked') === 'true')).toBe(false)
    await languages[0].trigger('click')
    await settle()
    expect(saves()).toHaveLength(1)
    expect(saves()[0].args.settings).toEqual(native.handlers.desktop_settings())
    expect(localStorage.getItem('kestrova.languagePreference')).toBe('zh-Hans')
    expect(wrapper.get('#settings-page-title').text()).toBe('偏好设置')
    expect(wrapper.findAll('.velmora-language-segmented [role="radio"]').map((b) => b.attributes('tabindex'))).toEqual(['0', '-1', '-1'])
  })

  it('moves the archive rule with the arrow keys, wrapping, and focuses the new choice', async () => {
    const native = nativeSide()
    await openSettings(native)
    const group = wrapper.get('.velmora-archive-segmented')
    await group.trigger('keydown', { key: 'ArrowLeft' })
    await settle()
    expect(native.stored.archive_rule).toBe('flat')
    expect(document.activeElement).toBe(archiveButton('flat').element)
    await group.trigger('keydown', { key: 'ArrowRight' })
    await group.trigger('keydown', { key: 'End' })
    await group.trigger('keydown', { key: 'Home' })
    await settle()
    expect(native.stored.archive_rule).toBe('yyyy-mm')
    expect(wrapper.get('.velmora-directory-tree').text()).toContain('├─ 2026/ 07/ IMG_0421.HEIC')
  })

  it('retries a failed save at once when the user keeps editing, else waits for Retry', async () => {
    const native = nativeSide()
    await openSettings(native)
    native.saveFailures = 1
    const release = native.hold()
    await toggle('launch_at_login')
    await settle()
    await toggle('start_receiver_on_open')
    release()
    await settle()
    expect(saves()).toHaveLength(2)
    expect(native.stored).toMatchObject({ launch_at_login: false, start_receiver_on_open: false })
    expect(saveBar().classes()).toContain('state-saved')

    native.saveFailures = 5
    await toggle('warn_before_sleep_interrupts')
    await settle(5000)
    expect(saves()).toHaveLength(3)
    expect(saveBar().classes()).toContain('state-error')
    expect(saveBar().text()).toContain('Automatic save failed. Your changes are still shown; retry to save them.')
    expect(wrapper.vm.issues.currentIssue.value.kind).toBe('firewall')

    // Close stays on the page while the save fails; Reload asks first.
    await wrapper.get('.settings-close-button').trigger('click')
    await settle()
    expect(wrapper.vm.view).toBe('settings')
    expect(saves()).toHaveLength(4)
    native.saveFailures = 0
    await wrapper.get('.settings-retry-save-button').trigger('click')
    await settle()
    expect(saves()).toHaveLength(5)
    expect(native.stored.warn_before_sleep_interrupts).toBe(false)
    await wrapper.get('.settings-close-button').trigger('click')
    await settle()
    expect(wrapper.vm.view).toBe('overview')
  })

  it('saves a pending change at once when leaving the view and when the App goes away', async () => {
    const native = nativeSide()
    await openSettings(native)
    wrapper.vm.ctx.settings.value.start_receiver_on_open = false
    wrapper.vm.selectView('overview')
    await settle()
    expect(saves()).toHaveLength(1)
    wrapper.vm.selectView('settings')
    await settle()
    wrapper.vm.ctx.settings.value.archive_rule = 'yyyy'
    app.unmount()
    app = null
    await settle()
    expect(saves()).toHaveLength(2)
    expect(saves()[1].args.settings.archive_rule).toBe('yyyy')
  })

  it('saves nothing before the stored settings were read', async () => {
    const native = nativeSide()
    await openSettings(native)
    wrapper.vm.ctx.settingsLoaded.value = false
    await toggle('launch_at_login')
    await settle(1000)
    expect(saves()).toHaveLength(0)
  })
})

describe('reload', () => {
  it('reloads at once when nothing is unsaved and shows the reload notice for 2.4 s', async () => {
    const native = nativeSide()
    await openSettings(native)
    native.stored = { ...native.stored, archive_rule: 'flat' }
    const before = bridge.of('desktop_settings').length
    await wrapper.get('.settings-reload-button').trigger('click')
    await settle()
    expect(wrapper.find('.confirm-dialog').exists()).toBe(false)
    expect(bridge.of('desktop_settings').length).toBe(before + 1)
    expect(archiveButton('flat').attributes('aria-checked')).toBe('true')
    expect(saveBar().text()).toBe('Settings reloaded from this computer.')
    await settle(2400)
    expect(saveBar().text()).toBe('Changes apply immediately and save automatically on this computer.')
    expect(saves()).toHaveLength(0)
  })

  it('asks before discarding values that could not be saved', async () => {
    const native = nativeSide()
    await openSettings(native)
    native.saveFailures = 1
    await toggle('launch_at_login')
    await settle()
    wrapper.vm.issues.clearIssues()
    await wrapper.get('.settings-reload-button').trigger('click')
    await settle()
    const dialog = wrapper.get('.confirm-dialog')
    expect(dialog.text()).toContain('Discard unsaved changes and reload?')
    await dialog.get('button.secondary').trigger('click')
    await settle()
    expect(wrapper.find('.confirm-dialog').exists()).toBe(false)
    expect(wrapper.get('[data-setting-key="launch_at_login"]').element.checked).toBe(false)

    await wrapper.get('.settings-reload-button').trigger('click')
    await settle()
    await wrapper.get('.confirm-dialog button.danger').trigger('click')
    await settle()
    expect(wrapper.get('[data-setting-key="launch_at_login"]').element.checked).toBe(true)
    expect(saveBar().classes()).toContain('state-saved')
    await settle(1000)
    expect(saves()).toHaveLength(1)
  })

  it('drops an answer that arrives after the user changed a value', async () => {
    const native = nativeSide()
    await openSettings(native)
    let answer
    native.handlers.desktop_settings = () => new Promise((resolve) => { answer = () => resolve({ ...native.stored, archive_rule: 'flat' }) })
    await wrapper.get('.settings-reload-button').trigger('click')
    await settle()
    await archiveButton('yyyy').trigger('click')
    answer()
    await settle()
    expect(native.stored.archive_rule).toBe('yyyy')
    expect(archiveButton('yyyy').attributes('aria-checked')).toBe('true')
  })
})

describe('log storage, checks and the advanced block', () => {
  it('reads the storage summary once per 30 s when entering the view', async () => {
    const native = nativeSide()
    await openSettings(native)
    expect(wrapper.get('.velmora-log-storage-row').text()).toContain('~/Kestrova Library/.kestrova/logs · currently using 3.0 MB')
    wrapper.vm.selectView('overview')
    wrapper.vm.selectView('settings')
    await settle(29000)
    wrapper.vm.selectView('overview')
    wrapper.vm.selectView('settings')
    await settle()
    expect(bridge.of('kestrova_log_storage_summary')).toHaveLength(1)
    await settle(1000)
    wrapper.vm.selectView('overview')
    wrapper.vm.selectView('settings')
    await settle()
    expect(bridge.of('kestrova_log_storage_summary')).toHaveLength(2)
  })

  it('clears after confirmation, keeps the dialog open on failure, and has nothing to clear afterwards', async () => {
    const native = nativeSide()
    await openSettings(native)
    const clear = native.handlers.clear_kestrova_logs
    native.handlers.clear_kestrova_logs = () => { throw 'unable to clear Kestrova logs: Device or resource busy (os error 16)' }
    await wrapper.get('.settings-clear-logs-button').trigger('click')
    await settle()
    expect(wrapper.get('.confirm-dialog .dialog-detail').text()).toMatch(/Location~\/Kestrova Library\/\.kestrova\/logs\s*Current usage3\.0 MB/)
    await wrapper.get('.confirm-dialog button.danger').trigger('click')
    await settle()
    expect(wrapper.find('.confirm-dialog').exists()).toBe(true)
    native.handlers.clear_kestrova_logs = clear
    await wrapper.get('.confirm-dialog button.danger').trigger('click')
    await settle()
    expect(wrapper.find('.confirm-dialog').exists()).toBe(false)
    expect(saveBar().text()).toBe('Logs and diagnostic snapshots cleared.')
    expect(saveBar().classes()).toContain('state-notice')
    expect(wrapper.get('.velmora-log-storage-row').text()).toContain('currently using 0 B')

    await wrapper.get('.settings-clear-logs-button').trigger('click')
    await settle()
    expect(wrapper.find('.confirm-dialog').exists()).toBe(false)
    expect(saveBar().text()).toBe('There is no diagnostic data to clear.')
    await wrapper.get('.settings-open-logs-button').trigger('click')
    await settle()
    expect(bridge.of('open_filesystem_path').at(-1).args).toEqual({ path: native.summary.path })
  })

  it('runs the environment check and tells only its success', async () => {
    const native = nativeSide()
    await openSettings(native)
    await wrapper.get('.settings-checks-button').trigger('click')
    await settle()
    expect(bridge.of('desktop_environment_check').at(-1).args).toEqual({ baseUrl: 'https://192.168.1.20:8765' })
    expect(saveBar().text()).toBe('Checks completed without reloading your settings.')
    await settle(2400)
    native.handlers.desktop_environment_check = () => { throw 'desktop environment check failed' }
    await wrapper.get('.settings-checks-button').trigger('click')
    await settle()
    expect(saveBar().classes()).toContain('state-idle')
    expect(wrapper.vm.issues.currentIssue.value.kind).toBe('generic')
  })

  it('shows the selected space\'s port, and 8765 without a space', async () => {
    await openSettings(nativeSide())
    await wrapper.get('.velmora-settings-advanced-toggle').trigger('click')
    expect(wrapper.get('#settings-advanced-body').attributes('hidden')).toBeUndefined()
    expect(wrapper.get('#settings-advanced-body').text()).toContain('8770 / TCP')
    app.unmount()
    await openSettings(nativeSide([]))
    expect(wrapper.get('#settings-advanced-body').attributes('hidden')).toBe('')
    expect(wrapper.get('#settings-advanced-body code').text()).toBe('8765 / TCP')
  })
})

describe('page navigation', () => {
  it('moves between sections with the arrow keys, wrapping, and Home and End', async () => {
    await openSettings(nativeSide())
    const buttons = () => wrapper.findAll('.velmora-settings-nav-item')
    const current = () => buttons().findIndex((b) => b.attributes('aria-current') === 'location')
    expect(current()).toBe(0)
    await buttons()[0].trigger('keydown', { key: 'ArrowUp' })
    await settle()
    expect(current()).toBe(5)
    expect(document.activeElement).toBe(buttons()[5].element)
    await buttons()[5].trigger('keydown', { key: 'ArrowDown' })
    await settle()
    expect(current()).toBe(0)
    await buttons()[0].trigger('keydown', { key: 'End' })
    await buttons()[5].trigger('keydown', { key: 'Home' })
    await buttons()[0].trigger('keydown', { key: 'x' })
    await settle()
    expect(current()).toBe(0)
    expect(buttons().map((b) => b.attributes('aria-controls'))).toEqual(
      ['language', 'desktop', 'transfer', 'storage', 'updates', 'diagnostics'].map((id) => `settings-${id}`))
  })

  it.each([
    ['', '~/.kestrova/logs'],
    ['   ', 'Run checks to resolve path'],
    ['~/logs', '~/logs'],
    ['/home/alex/Pictures/Kestrova Library/.kestrova/logs', '~/Kestrova Library/.kestrova/logs'],
    ['C:\\Users\\alex\\AppData\\Kestrova\\logs\\', '~/AppData/Kestrova/logs'],
    ['/', 'Run checks to resolve path'],
  ])('shortens the log folder %j to %j', (path, label) => {
    expect(logStoragePathLabel(path, (key) => key)).toBe(label)
  })
})

describe('software updates', () => {
  const updateTitle = () => wrapper.get('.velmora-update-status strong').text()
  const updateDetail = () => wrapper.get('.velmora-update-status small').text()
  const installButton = () => wrapper.find('.settings-install-update-button')

  it('checks once after start-up, installs an offered update, and retries after active transfers', async () => {
    const native = nativeSide()
    native.handlers.check_for_app_update = () => ({ configured: true, channel: 'beta', currentVersion: '1.2.0', availableVersion: '1.3.0', notes: 'n', publishedAt: 'p' })
    let installs = 0
    native.handlers.install_app_update = () => {
      installs += 1
      if (installs === 1) throw 'transfer_active'
      return new Promise(() => {})
    }
    await openSettings(native)
    expect(bridge.of('check_for_app_update')).toHaveLength(1)
    expect(wrapper.get('.velmora-update-row').text()).toContain('Kestrova Desktop 1.2.0')
    expect(wrapper.get('.velmora-update-row').text()).toContain('Release channel: Beta')
    expect(updateTitle()).toBe('Version 1.3.0 is ready to install.')
    await installButton().trigger('click')
    await settle()
    expect(updateTitle()).toBe('Update needs attention')
    expect(updateDetail()).toBe('Finish active transfers before updating.')
    await installButton().trigger('click')
    await settle()
    expect(updateTitle()).toBe('Installing update…')
    expect(wrapper.get('.settings-check-update-button').element.disabled).toBe(true)
    expect(bridge.of('install_app_update')).toHaveLength(2)
  })

  it.each([
    [{ configured: false, channel: 'development', currentVersion: '1.0.0', availableVersion: null }, 'Development build', 'Signed updates are enabled only in official signed release builds.', 'Release channel: Development'],
    [{ configured: true, channel: 'stable', currentVersion: '1.2.0', availableVersion: null }, 'Kestrova is up to date.', 'Updates are checked over HTTPS and must pass signature verification before installation.', 'Release channel: Stable'],
    ['network_error', 'Update needs attention', 'Kestrova could not reach the update service. Check your connection and try again.', 'Release channel: Stable'],
    ['not_configured', 'Update needs attention', 'Signed updates are enabled only in official signed release builds.', 'Release channel: Stable'],
    ['the updater crashed', 'Update needs attention', 'Kestrova could not verify or install this update. Try again later.', 'Release channel: Stable'],
  ])('a check answering %j', async (answer, title, detail, channel) => {
    const native = nativeSide()
    await openSettings(native)
    native.handlers.check_for_app_update = () => {
      if (typeof answer === 'string') throw answer
      return { notes: null, publishedAt: null, ...answer }
    }
    await wrapper.get('.settings-check-update-button').trigger('click')
    await settle()
    expect([updateTitle(), updateDetail()]).toEqual([title, detail])
    expect(wrapper.get('.velmora-update-row').text()).toContain(channel)
    expect(installButton().exists()).toBe(false)
  })
})
