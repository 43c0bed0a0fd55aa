// Issues inside the App with a fake native side: the periodic evaluation, the dialog and its
// actions, and the queue's rules over time.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mountApp, settle } from './support/appMount.js'
import { localStatus, space, storedSettings } from './support/fixtures.js'

let app
let bridge
let wrapper

const SPACES = [space('s1', '/srv/one', 'One'), space('s2', '/srv/two', 'Two')]

// `status` gives each space's local status; tests change it to move the world on.
async function mountWithStatus(status, extra = {}) {
  const native = { status }
  app = await mountApp({
    desktop_settings: () => storedSettings(SPACES),
    backup_space_local_statuses: () => SPACES.map((s) => localStatus(s.id, native.status(s.id))),
    network_performance_diagnostics: () => ({}),
    check_for_app_update: () => ({ configured: false, channel: 'development', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
    reveal_main_window: () => null,
    ensure_backup_space_receiver: () => ({ receiver_url: 'https://192.168.1.20:8765', port: 8765 }),
    open_filesystem_path: () => null,
    open_platform_settings: () => null,
    ...extra,
  })
  wrapper = app.wrapper
  bridge = app.bridge
  return native
}

const current = () => wrapper.vm.issues.currentIssue.value
const dialog = () => wrapper.find('.kestrova-issue-dialog')

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  app?.unmount()
  app = null
  vi.useRealTimers()
})

describe('issues in the App', () => {
  it('raises a stalled transfer, keeps it quiet for five minutes after Close, then shows it again', async () => {
    const stalled = () => ({
      active_upload_id: 'u1', active_upload_resource_count: 3, active_upload_total_bytes: 300, active_upload_received_bytes: 100,
      active_resources: [{ resource_id: 'r1', filename: 'IMG_7.MOV', received_bytes: 50, size: 100, bytes_per_second: 0, updated_at: new Date(Date.now() - 50000).toISOString() }],
    })
    await mountWithStatus((id) => (id === 's1' ? stalled() : {}))
    expect(current()).toMatchObject({ kind: 'transfer-stalled', fingerprint: 'transfer-stalled:s1:u1', technicalDetail: 'IMG_7.MOV' })
    expect(dialog().attributes('role')).toBe('region')
    expect(dialog().text()).toContain('The transfer stopped receiving new data')
    await wrapper.get('.issue-dialog-close').trigger('click')
    expect(current()).toBeNull()
    await settle(290000)
    expect(current()).toBeNull()
    await settle(10000)
    expect(current()?.kind).toBe('transfer-stalled')
  })

  it('shows a blocking low-disk issue in front and opens the backup folder from it', async () => {
    const native = await mountWithStatus(() => ({}))
    wrapper.vm.ctx.raiseIssue('wifi-unreachable', { detail: 'receiver request failed' })
    await settle()
    expect(current().kind).toBe('wifi-unreachable')
    native.status = (id) => (id === 's1' ? { backup_volume_available_bytes: 2 * 1024 ** 3, backup_volume_capacity_bytes: 500 * 1024 ** 3 } : {})
    await settle(1000)
    expect(current().kind).toBe('low-disk')
    expect(wrapper.vm.issues.queuedIssues.value.map((i) => i.kind)).toEqual(['wifi-unreachable'])
    expect(dialog().attributes('role')).toBe('alertdialog')
    await wrapper.get('.kestrova-issue-dialog footer button:not(.secondary)').trigger('click')
    await settle()
    expect(bridge.of('open_filesystem_path').at(-1).args).toEqual({ path: '/srv/one' })
    // Completing records no dismissal: the next evaluation raises it again while the disk stays full.
    expect(current().kind).toBe('wifi-unreachable')
    await settle(10000)
    expect(current().kind).toBe('low-disk')
    await wrapper.get('.kestrova-issue-dialog footer button.secondary').trigger('click')
    await settle()
    expect(bridge.of('open_platform_settings').at(-1).args).toEqual({ panel: 'disk' })
  })

  it('replaces folder, disk and receiver issues with the unmounted drive, and clears it when the drive is back', async () => {
    const native = await mountWithStatus((id) => (id === 's1' ? { path_exists: false } : {}))
    expect(current().kind).toBe('missing-folder')
    native.status = (id) => (id === 's1' ? { backup_volume_unmounted: true, path_exists: false } : {})
    await settle(1000)
    expect(current()).toMatchObject({ kind: 'backup-volume-unmounted', fingerprint: 'backup-volume-unmounted:s1:/srv/one', blocking: true })
    expect(wrapper.vm.issues.queuedIssues.value).toEqual([])
    native.status = () => ({})
    await settle(1000)
    expect(current()).toBeNull()
  })

  it('keeps only the selected space\'s issues and the global ones when another space is chosen', async () => {
    await mountWithStatus(() => ({}))
    wrapper.vm.ctx.raiseIssue('firewall', { detail: 'connection refused' })
    wrapper.vm.issues.presentIssue({ ...current(), fingerprint: 'generic:global:x', kind: 'generic', spaceID: undefined })
    await settle()
    expect(current()).toMatchObject({ kind: 'firewall', spaceID: 's1' })
    wrapper.vm.spaces.selectSpace(SPACES[1])
    await settle()
    expect(current()).toMatchObject({ kind: 'generic', spaceID: undefined })
  })

  it('shows an expired pairing code from a failed command until the next evaluation', async () => {
    await mountWithStatus(() => ({}))
    wrapper.vm.ctx.handleError('pairing code expired')
    await settle()
    expect(dialog().text()).toContain('This pairing code has expired')
    await settle(10000)
    expect(current()).toBeNull()
  })

  it('raises a failed receiver start and resolves it once the receiver runs', async () => {
    let running = false
    const native = await mountWithStatus(() => ({ receiver_running: running }), {
      ensure_backup_space_receiver: () => { throw 'receiver thread panicked' },
    })
    expect(current()).toMatchObject({ kind: 'receiver-start', spaceID: 's1' })
    running = true
    native.status = () => ({ receiver_running: running })
    await settle(1000)
    expect(current()).toBeNull()
  })

  it('evaluates every 10 s and when the verdict changes, not on each uptime tick of a running receiver', async () => {
    let uptime = 10
    const native = await mountWithStatus(() => ({ receiver_uptime_seconds: uptime++ }))
    native.status = (id) => ({ receiver_uptime_seconds: uptime++, ...(id === 's1' ? { backup_volume_available_bytes: 2 * 1024 ** 3, backup_volume_capacity_bytes: 500 * 1024 ** 3 } : {}) })
    await settle(1000)
    expect(current().kind).toBe('low-disk')
    await wrapper.get('.kestrova-issue-dialog footer button:not(.secondary)').trigger('click')
    await settle()
    expect(current()).toBeNull()
    // Completed, not dismissed: it may come back, but only at the next evaluation.
    for (let second = 0; second < 8; second += 1) {
      await settle(1000)
      expect(current()).toBeNull()
    }
    await settle(2000)
    expect(current()?.kind).toBe('low-disk')

    native.status = (id) => ({ receiver_uptime_seconds: uptime++ })
    await settle(1000)
    expect(current()).toBeNull()
    wrapper.vm.ctx.handleError('pairing code expired')
    await settle(5000)
    expect(current()?.kind).toBe('pairing-expired')
  })

  it('runs the verification, QR and log actions through the App\'s own operations', async () => {
    await mountWithStatus(() => ({ device_count: 1 }), { backup_space_recent_logs: () => ({ lines: [], log_path: '/srv/one/.kestrova/logs/receiver.log' }) })
    const { ctx, library } = wrapper.vm
    const audit = vi.spyOn(library, 'auditLibrary').mockResolvedValue(undefined)
    ctx.raiseIssue('verification-failed', { failureCount: 1 })
    await wrapper.vm.issueActions.runIssueAction('retry-verification')
    expect(audit).toHaveBeenCalledOnce()

    const refreshQR = vi.spyOn(ctx, 'refreshPairingQRCodeOnly').mockResolvedValue(undefined)
    const openDialog = vi.spyOn(ctx, 'openConnectionDialog').mockResolvedValue(undefined)
    wrapper.vm.connection.connectionDialogOpen.value = true
    ctx.raiseIssue('pairing-expired', {})
    await wrapper.vm.issueActions.runIssueAction('refresh-pairing')
    expect([refreshQR.mock.calls.length, openDialog.mock.calls.length]).toEqual([1, 0])
    wrapper.vm.connection.connectionDialogOpen.value = false

    ctx.raiseIssue('receiver-start', { detail: 'x' })
    await wrapper.vm.issueActions.runIssueAction('open-logs')
    await settle()
    expect(bridge.of('backup_space_recent_logs').length).toBeGreaterThan(0)
  })

  it('treats an operation the App never provided as an error, not a no-op', async () => {
    await mountWithStatus(() => ({}))
    expect(() => wrapper.vm.ctx.isConnectionDialogOpen).toThrow(/isConnectionDialogOpen/)
  })
})
