// The logs view and the overview in the App, against a fake bridge answering with a recorded
// status and recorded log windows: the 3 s log poll, the export, the checks and the card
// actions, and the inline rename.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import App from '../src/App.vue'
import { installFakeBridge } from './support/fakeBridge.js'
import { SESSION_ANSWERS } from './support/appMount.js'
import { settle, setHidden } from './support/appTime.js'
import { storedSettings } from './support/fixtures.js'
import { recordedLogs, recordedSpace, recordedStatus } from './fixtures/receiverUpload.js'
import { environmentCheck, logExport, wifiCheck } from './fixtures/diagnostics.js'

let bridge
let wrapper
let uptime


// The recorded space after its second batch; the receiver's uptime moves on with every poll.
function nativeSide(overrides = {}) {
  const stored = { settings: storedSettings([recordedSpace]) }
  const handlers = {
    ...SESSION_ANSWERS,
    desktop_settings: () => stored.settings,
    save_desktop_settings: ({ settings }) => { stored.settings = settings; return settings },
    backup_space_local_statuses: () => [{ ...recordedStatus('second-batch-complete'), name: stored.settings.backup_spaces[0].name, receiver_uptime_seconds: (uptime += 1) }],
    network_performance_diagnostics: () => wifiCheck,
    check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: 'https://127.0.0.1:8765', port: 8765 }),
    backup_space_recent_logs: () => recordedLogs('second-batch-complete'),
    desktop_environment_check: () => environmentCheck,
    export_backup_space_logs: () => logExport,
    receiver_probe: () => ({ status: 'ok', service: 'kestrova-native-receiver' }),
    open_platform_settings: () => null,
    open_filesystem_path: () => null,
    ...overrides,
  }
  return { stored, handlers }
}

async function mountApp(handlers) {
  bridge = installFakeBridge(document, handlers)
  wrapper = mount(App, { attachTo: document.body })
  await settle()
  return wrapper
}

const calls = (cmd) => bridge.of(cmd).length
const notice = () => wrapper.vm.ctx.notice.value
const card = (id) => wrapper.get(`[data-diagnostic-card="${id}"]`)

beforeEach(() => {
  uptime = 100
  vi.useFakeTimers()
  setHidden(false)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  bridge?.remove()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('the logs view', () => {
  it('runs the checks once on entry, reloads the log every 3 s while visible, and stops when left', async () => {
    await mountApp(nativeSide().handlers)
    expect(calls('backup_space_recent_logs')).toBe(0)
    wrapper.vm.selectView('logs')
    await settle()
    expect([calls('desktop_environment_check'), calls('backup_space_recent_logs')]).toEqual([1, 1])
    expect(bridge.of('backup_space_recent_logs')[0].args).toEqual({ spaceId: recordedSpace.id })
    expect(bridge.of('desktop_environment_check')[0].args).toEqual({ baseUrl: wrapper.vm.ctx.currentReceiverURL.value })
    await settle(6000)
    expect(calls('backup_space_recent_logs')).toBe(3)
    // Silent: no working line, no notice.
    expect([wrapper.vm.ctx.workingLine.value, notice()]).toEqual(['', ''])
    setHidden(true)
    await settle(9000)
    expect(calls('backup_space_recent_logs')).toBe(3)
    setHidden(false)
    await settle(3000)
    expect(calls('backup_space_recent_logs')).toBe(4)
    wrapper.vm.selectView('overview')
    await settle(9000)
    expect(calls('backup_space_recent_logs')).toBe(4)
  })

  it('shows the recorded window: 206 lines, one of them an error', async () => {
    await mountApp(nativeSide().handlers)
    wrapper.vm.selectView('logs')
    await settle()
    expect(wrapper.get('.logs-activity-panel .log-panel-count').text()).toBe('206 / 206')
    expect(wrapper.findAll('.logs-activity-panel .log-line.level-error').map((row) => row.get('.log-line-source').text())).toEqual(['finish_resource_failed'])
    expect(wrapper.get('.log-panel-footer code').text()).toBe('.../.kestrova/logs/receiver.log')
    expect(wrapper.get('.velmora-diagnostic-ribbon').text()).toContain('6 healthy checks')
    // The uptime (seconds in its first minute) and the disk's free space can change every
    // second: they are the facts shown as live text, each with its whole value as tooltip.
    const live = wrapper.findAll('.diagnostic-card-facts .ks-live-text-value')
    expect(live.map((fact) => fact.text())).toEqual(['2m', expect.stringMatching(/^[\d.]+ [KMGT]?B \/ [\d.]+ [KMGT]?B$/)])
    expect(live.every((fact) => fact.attributes('data-kestrova-overflow-tooltip') === fact.text())).toBe(true)
  })

  it('exports silently when the save dialog is cancelled, and tells the line count otherwise', async () => {
    const native = nativeSide({ export_backup_space_logs: () => null })
    await mountApp(native.handlers)
    wrapper.vm.selectView('logs')
    await settle()
    const exportButton = () => wrapper.findAll('.logs-view-actions button').find((button) => button.text() === 'Export complete log')
    await exportButton().trigger('click')
    await settle()
    expect([calls('export_backup_space_logs'), notice(), wrapper.vm.issues.currentIssue.value]).toEqual([1, '', null])
    native.handlers.export_backup_space_logs = () => logExport
    await exportButton().trigger('click')
    await settle()
    expect(notice()).toBe('Complete log exported: 206 lines.')
    native.handlers.export_backup_space_logs = () => { throw 'selected log export path must be absolute' }
    await exportButton().trigger('click')
    await settle()
    expect(wrapper.vm.issues.currentIssue.value).not.toBeNull()
  })

  it('shares one environment check between callers and runs the system check in order', async () => {
    let answer
    const native = nativeSide({ desktop_environment_check: () => new Promise((resolve) => { answer = resolve }) })
    await mountApp(native.handlers)
    const first = wrapper.vm.checks.runEnvironmentCheck(false)
    const second = wrapper.vm.checks.runEnvironmentCheck(true)
    await settle()
    answer(environmentCheck)
    expect(await Promise.all([first, second])).toEqual([true, true])
    expect(calls('desktop_environment_check')).toBe(1)

    native.handlers.desktop_environment_check = () => environmentCheck
    const before = bridge.names().length
    await wrapper.vm.checks.runSystemCheck()
    await settle()
    const order = bridge.names().slice(before)
    expect(order.slice(0, 2)).toEqual(['desktop_environment_check', 'network_performance_diagnostics'])
    expect(order.indexOf('backup_space_recent_logs')).toBeGreaterThan(order.indexOf('backup_space_local_statuses'))
    expect(notice()).toBe('System check completed for this backup space.')
  })

  it('times the connection test and shows the round trip on the Wi-Fi card', async () => {
    await mountApp(nativeSide({ receiver_probe: () => new Promise((resolve) => setTimeout(resolve, 12)) }).handlers)
    wrapper.vm.selectView('logs')
    await settle()
    await card('network').get('.diagnostic-card-action').trigger('click')
    await settle(20)
    expect(bridge.of('receiver_probe')[0].args).toEqual({ baseUrl: recordedStatus('second-batch-complete').receiver_url })
    expect(card('network').text()).toMatch(/Receiver RTT\s*1\d ms · receiver responded/)
    expect(notice()).toBe('Local network path checked.')
  })

  it('sends each card action to its command', async () => {
    await mountApp(nativeSide().handlers)
    wrapper.vm.selectView('logs')
    await settle()
    for (const id of ['listener', 'disk', 'background', 'folder', 'receiver']) {
      await card(id).get('.diagnostic-card-action').trigger('click')
      await settle()
    }
    expect(bridge.of('open_platform_settings').map((call) => call.args.panel)).toEqual(['firewall', 'disk', 'energy'])
    expect(bridge.of('open_filesystem_path').map((call) => call.args.path)).toEqual([recordedSpace.path])
    expect(bridge.of('ensure_backup_space_receiver').at(-1).args).toEqual({ spaceId: recordedSpace.id })
    await wrapper.findAll('.logs-view-actions button').find((button) => button.text() === 'Open logs folder').trigger('click')
    await settle()
    expect(bridge.of('open_filesystem_path').at(-1).args.path).toBe(`${recordedSpace.path}/.kestrova/logs`)
    expect(notice()).toBe('logs folder opened.')
  })
})

describe('the overview', () => {
  it('renames inline from the context menu: the field is focused, Enter saves, the focus returns to the space', async () => {
    const native = nativeSide()
    await mountApp(native.handlers)
    await wrapper.get('.backup-space-nav-item').trigger('contextmenu')
    await settle()
    await wrapper.findAll('.backup-space-context-menu [role="menuitem"]')[1].trigger('click')
    await settle()
    const field = wrapper.get('#backup-space-rename-field')
    expect(document.activeElement).toBe(field.element)
    await field.setValue('  Alice photos ')
    await field.trigger('keydown', { key: 'Enter' })
    await settle()
    expect(native.stored.settings.backup_spaces[0].name).toBe('Alice photos')
    expect(wrapper.find('#backup-space-rename-field').exists()).toBe(false)
    expect(document.activeElement.classList.contains('backup-space-nav-item')).toBe(true)

    wrapper.vm.spaces.startRenameBackupSpace(wrapper.vm.spaces.selectedBackupSpace.value)
    await settle()
    await wrapper.get('#backup-space-rename-field').trigger('keydown', { key: 'Escape' })
    await settle()
    expect([wrapper.find('#backup-space-rename-field').exists(), calls('save_desktop_settings')]).toEqual([false, 1])
  })

  it('shows the figures and the activity of the recorded space, and no live card once the batch is done', async () => {
    await mountApp(nativeSide().handlers)
    const stat = (id) => wrapper.get(`[data-kestrova-overview-stat="${id}"]`)
    expect(stat('verified-bytes').attributes('data-kestrova-value')).toBe(String(recordedStatus('second-batch-complete').verified_bytes))
    expect(stat('photos').text()).toContain('0')
    expect(wrapper.find('.overview-live-transfer-summary').exists()).toBe(false)
    expect(wrapper.findAll('.velmora-recent-activity-list li').map((row) => row.attributes('data-tone'))).toEqual(['info', 'info', 'info', 'info'])
    expect(wrapper.find('.backup-space-overview .velmora-connection-view').exists()).toBe(true)
  })
})
