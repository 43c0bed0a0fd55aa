// The connection dialog's flows in the App with a fake native side: the invitation while it is
// open, answers of an earlier opening dropped, expiry, the connection test, disconnecting, folder
// access with its close guard, and the desktop session.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import App from '../src/App.vue'
import { installFakeBridge } from './support/fakeBridge.js'
import { SESSION_ANSWERS } from './support/appMount.js'
import { localStatus, space, storedSettings } from './support/fixtures.js'
import { settle } from './support/appTime.js'
import recordedPairing from './fixtures/receiver/pairing-metadata.json'
import recordedHealth from './fixtures/receiver/health.json'
import recordedDevices from './fixtures/receiver/devices.json'

const RECEIVER = 'https://192.168.1.20:8765'
let bridge
let wrapper

// Two spaces; `device` makes s1 paired (and `connected`); metadata per space from the recording.
function nativeSide({ device = null, handlers = {} } = {}) {
  const spaces = [space('s1', '/srv/family', 'Family'), space('s2', '/srv/travel', 'Travel')]
  const state = { device }
  const status = (s) => localStatus(s.id, {
    receiver_url: RECEIVER,
    ...(s.id === 's1' && state.device ? { device_count: 1, device_id: 'phone-1', device_name: "Alice's iPhone", device_connected: Boolean(state.device.connected), device_last_seen_at: '2026-12-26T21:09:18Z' } : {}),
  })
  const metadata = (spaceId) => ({
    ...recordedPairing, base_url: RECEIVER, backup_space_id: spaceId, pairing_code: spaceId === 's1' ? '111111' : '222222',
    pairing_code_expires_at: new Date(Date.now() + 300000).toISOString(),
  })
  return {
    state,
    handlers: {
      ...SESSION_ANSWERS,
      desktop_settings: () => storedSettings(spaces),
      save_desktop_settings: ({ settings }) => settings,
      backup_space_local_statuses: () => spaces.map(status),
      network_performance_diagnostics: () => ({ connection_type: 'wifi', wifi_band: '5 GHz' }),
      check_for_app_update: () => ({ configured: false, channel: 'stable', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }),
      reveal_main_window: () => null,
      ensure_backup_space_receiver: () => ({ receiver_url: RECEIVER, port: 8765 }),
      authorize_backup_space_desktop: ({ spaceId }) => ({ backup_space_id: spaceId, base_url: RECEIVER, client_device_id: 'desktop-ui' }),
      receiver_devices: () => recordedDevices,
      set_backup_space_pairing_invitation: ({ spaceId, active }) => (active ? metadata(spaceId) : null),
      refresh_backup_space_pairing: ({ spaceId }) => ({ ...metadata(spaceId), pairing_code: '333333' }),
      receiver_probe: ({ baseUrl }) => ({ receiver_url: baseUrl, ...recordedHealth }),
      revoke_backup_space_device: ({ spaceId, clientDeviceId }) => {
        state.device = null
        return { space_id: spaceId, client_device_id: clientDeviceId, revoked: true }
      },
      get_backup_directory_access: () => ({ supported: true, root_name: null }),
      ...handlers,
    },
  }
}

async function mountApp(native) {
  bridge = installFakeBridge(document, native.handlers)
  wrapper = mount(App, { attachTo: document.body })
  await settle()
  return wrapper
}

const dialog = () => wrapper.vm.connection
const openDialog = async (id = 's1') => {
  await wrapper.get(`.backup-space-nav-row:nth-child(${id === 's1' ? 1 : 2}) .backup-space-nav-info`).trigger('click')
  await settle()
}
const invitations = () => bridge.of('set_backup_space_pairing_invitation').map((call) => call.args)
const keyOnDialog = (key) => document.querySelector('.connection-dialog').dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  bridge?.remove()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('pairing invitation', () => {
  it('opens the invitation with the dialog, shows the code, and closes it with the dialog', async () => {
    await mountApp(nativeSide())
    await openDialog()
    expect(invitations()).toEqual([{ spaceId: 's1', active: true }])
    expect(bridge.of('ensure_backup_space_receiver').at(-1).args).toEqual({ spaceId: 's1' })
    expect(wrapper.findAll('.connection-code-strip strong').map((node) => node.text())).toEqual(['111', '111'])
    expect(wrapper.vm.ctx.notice.value).toBe('iOS connection is ready. Enter the pairing code or scan the QR.')
    expect(dialog().pairingLink.value).toContain(`base_url=${encodeURIComponent(RECEIVER)}`)
    await wrapper.get('.connection-dialog .dialog-actions .secondary:not(.connection-export-button)').trigger('click')
    await settle()
    expect(wrapper.find('.connection-dialog').exists()).toBe(false)
    expect(invitations().at(-1)).toEqual({ spaceId: 's1', active: false })
  })

  it('shows the QR in the same update as the code that came with it, drawn on its own canvas', async () => {
    // jsdom draws nothing: a context that takes the strokes marks the canvas as drawn.
    const drawn = new WeakSet()
    const noop = () => {}
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function context() {
      drawn.add(this)
      return { scale: noop, fillRect: noop, fillText: noop, beginPath: noop, moveTo: noop, lineTo: noop, quadraticCurveTo: noop, closePath: noop, fill: noop }
    })
    const native = nativeSide()
    const answer = native.handlers.set_backup_space_pairing_invitation
    let release = null
    native.handlers.set_backup_space_pairing_invitation = (args) => (args.active ? new Promise((resolve) => { release = () => resolve(answer(args)) }) : answer(args))
    await mountApp(native)
    await openDialog()
    const codeRow = () => document.querySelector('.connection-manual-row [data-copy-target="code"]')?.closest('.connection-manual-row').querySelector('code').textContent.trim()
    expect(codeRow()).toBe('Load from receiver')
    expect(document.querySelector('.connection-code-strip')).toBeNull()

    // Every state the page passes through once the answer is in.
    const seen = []
    const look = () => {
      const box = document.querySelector('.connection-dialog .connection-qr')
      const canvas = box?.querySelector('canvas.qr-image')
      const parts = [...document.querySelectorAll('.connection-code-strip strong')].map((part) => part.textContent)
      seen.push({ code: parts.length > 0 ? parts.join(' ') : null, qr: Boolean(canvas && drawn.has(canvas)), image: Boolean(box?.querySelector('img')), row: codeRow() })
    }
    const observer = new MutationObserver(look)
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    release()
    await settle()
    observer.disconnect()
    const withCode = seen.filter((entry) => entry.code !== null)
    expect(withCode.length).toBeGreaterThan(0)
    expect(withCode.every((entry) => entry.code === '111 111' && entry.qr && !entry.image && entry.row === '111 111')).toBe(true)
    expect(bridge.of('set_backup_space_pairing_invitation')).toHaveLength(1)
    expect(bridge.of('refresh_backup_space_pairing')).toHaveLength(0)
  })

  it('never shows an earlier opening\'s pairing for another space', async () => {
    let releaseA
    const native = nativeSide()
    const plain = native.handlers.set_backup_space_pairing_invitation
    native.handlers.set_backup_space_pairing_invitation = (args) => (args.spaceId === 's1' && args.active
      ? new Promise((resolve) => { releaseA = () => resolve(plain(args)) })
      : plain(args))
    await mountApp(native)
    await openDialog('s1')
    dialog().closeConnectionDialog()
    await settle()
    await openDialog('s2')
    expect(dialog().pairingCode.value).toBe('')
    releaseA()
    await settle()
    expect(dialog().connectionDialogSpaceID.value).toBe('s2')
    expect(dialog().pairingCode.value).toBe('222222')
    expect(wrapper.findAll('.connection-code-strip strong').map((node) => node.text())).toEqual(['222', '222'])
  })

  it('turns a code expired within ten seconds, without a call, and stops offering it', async () => {
    const native = nativeSide()
    const plain = native.handlers.set_backup_space_pairing_invitation
    native.handlers.set_backup_space_pairing_invitation = (args) => ({ ...plain(args), pairing_code_expires_at: new Date(Date.now() + 1000).toISOString() })
    await mountApp(native)
    await openDialog()
    expect(dialog().pairingCodeExpired.value).toBe(false)
    const calls = bridge.calls.length
    await settle(10000)
    expect(dialog().pairingCodeExpired.value).toBe(true)
    expect(bridge.calls.slice(calls).map((call) => call.cmd)).not.toContain('refresh_backup_space_pairing')
    expect(dialog().pairingLink.value).toBe('')
    expect(wrapper.find('.connection-code-strip').exists()).toBe(false)
    expect(wrapper.get('.connection-manual-row code').text()).toBe('Expired')
    expect(wrapper.get('.connection-card-heading small').text()).toBe('Expired · refresh required')
    expect(wrapper.get('.connection-code-heading button').attributes('disabled')).toBeDefined()
    expect(wrapper.get('.connection-header-status').classes()).toContain('is-expired')
    await wrapper.findAll('.connection-manual-method [role="radio"]')[1].trigger('click')
    expect(wrapper.get('[data-copy-target="link"]').attributes('disabled')).toBeDefined()
    await wrapper.findAll('.connection-refresh-inline')[0].trigger('click')
    await settle()
    expect(dialog().pairingCode.value).toBe('333333')
  })
})

describe('connection test', () => {
  it('fails at once with the device advice and no issue while the device is not connected', async () => {
    await mountApp(nativeSide({ device: { connected: false } }))
    await dialog().runConnectionTest(wrapper.vm.spaces.selectedBackupSpace.value)
    expect(dialog().connectionDialogTestState.value).toBe('failed')
    expect(dialog().connectionDialogTestDetail.value).toMatch(/^Open Kestrova on the device, confirm both devices/)
    expect(bridge.of('receiver_probe')).toHaveLength(0)
    expect(wrapper.vm.issues.currentIssue.value).toBeNull()
  })

  it('passes with the round trip through receiver_probe, and fails with an issue on another service', async () => {
    const native = nativeSide({ device: { connected: true } })
    await mountApp(native)
    const test = dialog().runConnectionTest(wrapper.vm.spaces.selectedBackupSpace.value)
    await settle()
    await test
    expect(bridge.of('receiver_probe').at(-1).args).toEqual({ baseUrl: RECEIVER })
    expect(dialog().connectionDialogTestState.value).toBe('passed')
    expect(dialog().connectionDialogRoundTripMs.value).toBeGreaterThanOrEqual(1)
    expect(wrapper.get('[data-metric="reachability"]').text()).toBe('1/1')
    expect(wrapper.get('[data-metric="round-trip"]').text()).toMatch(/^\d+ ms$/)

    native.handlers.receiver_probe = () => ({ receiver_url: RECEIVER, status: 'ok', service: 'something-else' })
    const again = dialog().runConnectionTest(wrapper.vm.spaces.selectedBackupSpace.value)
    await settle()
    await again
    expect(dialog().connectionDialogTestState.value).toBe('failed')
    expect(dialog().connectionDialogRoundTripMs.value).toBeNull()
    expect(wrapper.get('[data-metric="reachability"]').text()).toBe('0/1')
    expect(wrapper.get('[data-metric="round-trip"]').text()).toBe('—')
    expect(wrapper.vm.issues.currentIssue.value).not.toBeNull()
  })
})

describe('disconnect and folder access', () => {
  it('disconnects through the confirmation and prepares a new pairing in the open dialog', async () => {
    const native = nativeSide({ device: { connected: true } })
    await mountApp(native)
    await openDialog()
    expect(wrapper.get('.connection-dialog').classes()).toContain('is-connected')
    expect(invitations()).toEqual([])
    dialog().requestDisconnectBackupSpace(wrapper.vm.spaces.selectedBackupSpace.value)
    await settle()
    const details = wrapper.get('.confirm-dialog .dialog-detail').text()
    expect(details).toContain('Paired iPhone')
    expect(details).toContain('Identifier stored: id:7')
    await wrapper.get('.confirm-dialog button.danger').trigger('click')
    await settle()
    expect(bridge.of('revoke_backup_space_device')[0].args).toEqual({ spaceId: 's1', clientDeviceId: 'phone-1' })
    expect(wrapper.get('.connection-dialog').classes()).toContain('is-pairing')
    expect(invitations()).toEqual([{ spaceId: 's1', active: true }])
    expect(wrapper.vm.ctx.notice.value).toBe('iOS connection is ready. Enter the pairing code or scan the QR.')
  })

  it('keeps the dialog open while a grant waits in the picker, and a cancelled grant leaves the previous state', async () => {
    let answerPicker
    const native = nativeSide({ device: { connected: true }, handlers: { grant_backup_directory_access: () => new Promise((resolve) => { answerPicker = resolve }) } })
    await mountApp(native)
    await openDialog()
    expect(bridge.of('get_backup_directory_access')[0].args).toEqual({ spaceId: 's1', clientDeviceId: 'phone-1' })
    expect(wrapper.get('.connection-directory-access-status').text()).toBe('No folder access granted.')
    await wrapper.get('.connection-directory-access button').trigger('click')
    await settle()
    expect(bridge.of('grant_backup_directory_access')[0].args).toEqual({ spaceId: 's1', clientDeviceId: 'phone-1', pickerTitle: 'Choose a folder in this backup space' })
    expect(wrapper.get('.connection-directory-access-status').text()).toBe('Granting folder access…')
    keyOnDialog('Escape')
    await wrapper.get('.connection-dialog-backdrop').trigger('click')
    await settle()
    expect(wrapper.find('.connection-dialog').exists()).toBe(true)
    expect(document.activeElement).toBe(document.querySelector('.connection-dialog'))
    expect(wrapper.get('.connection-dialog-close').attributes('disabled')).toBeDefined()
    answerPicker(null)
    await settle()
    expect(dialog().directoryAccess.value).toEqual({ kind: 'ready', supported: true, rootName: null })
    keyOnDialog('Escape')
    await settle()
    expect(wrapper.find('.connection-dialog').exists()).toBe(false)
  })

  it('shows a granted folder, and an unreadable answer as a failed check with Retry', async () => {
    const native = nativeSide({ device: { connected: true }, handlers: { get_backup_directory_access: () => ({ supported: true, root_name: 'Shared' }) } })
    await mountApp(native)
    await openDialog()
    expect(wrapper.get('.connection-directory-access-status').text()).toBe('Granted folder: Shared')
    expect(wrapper.get('.connection-directory-access button').text()).toBe('Revoke folder access')
    native.handlers.get_backup_directory_access = () => ({ supported: 'yes', root_name: '  ' })
    await dialog().checkDirectoryAccess()
    await settle()
    expect(wrapper.get('.connection-directory-access-status').text()).toBe('Could not check folder access.')
    expect(wrapper.get('.connection-directory-access button').text()).toBe('Retry')
    expect(wrapper.vm.issues.currentIssue.value).toBeNull()
  })
})

describe('desktop session', () => {
  it('authorizes for the selected space\'s receiver and counts only the phones among the devices', async () => {
    await mountApp(nativeSide())
    expect(bridge.of('authorize_backup_space_desktop')[0].args).toEqual({ spaceId: 's1' })
    expect(bridge.of('receiver_devices')[0].args).toEqual({ baseUrl: RECEIVER })
    expect(wrapper.vm.session.desktopAuthorizedBackupSpaceID.value).toBe('s1')
    expect(wrapper.vm.session.phoneDeviceRows.value.map((row) => row.client_device_id)).toEqual(['phone-1'])
    expect(wrapper.vm.ctx.pairedDeviceCount.value).toBe(1)
  })

  it('drops an authorization answer that arrives after the selection moved on', async () => {
    const native = nativeSide()
    const answers = []
    native.handlers.authorize_backup_space_desktop = ({ spaceId }) => new Promise((resolve) => answers.push(() => resolve({ backup_space_id: spaceId, base_url: RECEIVER })))
    await mountApp(native)
    wrapper.vm.spaces.selectSpace(wrapper.vm.spaces.backupSpaces.value[1])
    await settle()
    expect(answers).toHaveLength(2)
    answers[1]()
    await settle()
    answers[0]()
    await settle()
    expect(wrapper.vm.session.desktopAuthorizedBackupSpaceID.value).toBe('s2')
  })
})
