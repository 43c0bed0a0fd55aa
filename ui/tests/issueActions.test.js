import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import { useIssueActions } from '../src/app/useIssueActions.js'
import KestrovaIssueDialog from '../src/components/KestrovaIssueDialog.vue'

const SPACES = [{ id: 's1', name: 'One', path: '/srv/one/' }, { id: 's2', name: 'Two', path: '/srv/two' }]

// A context whose operations only record what they were asked.
function fakeContext({ spaceID = 's2', logsOffered = true, dialogOpen = false, paired = true } = {}) {
  const log = []
  const record = (name) => (...args) => {
    log.push([name, ...args.map((arg) => arg?.id ?? arg)])
    return Promise.resolve()
  }
  const ctx = {
    currentIssue: ref({ kind: 'x', spaceID }),
    completeIssue: vi.fn(() => { ctx.currentIssue.value = null }),
    spaces: () => SPACES,
    selectedSpace: () => SPACES[0],
    statusFor: () => ({ device_count: paired ? 1 : 0 }),
    translate: (key) => key,
    pendingRemoval: ref(null),
    isViewOffered: (id) => id === 'logs' && logsOffered,
    connectionDialogOpen: ref(dialogOpen),
  }
  for (const name of ['setNotice', 'selectSpace', 'startReceiver', 'loadStatuses', 'loadBackupSpaceLocalStatuses', 'refreshNetworkPerformanceDiagnostics',
    'runEnvironmentCheck', 'openPlatformSettings', 'openPath', 'chooseBackupSpaceFolder', 'relinkBackupSpaceFolder', 'selectView',
    'runConnectionTest', 'runSystemCheck', 'refreshPairingQRCodeOnly', 'openConnectionDialog', 'auditLibrary', 'refreshRecentLogs']) {
    ctx[name] = record(name)
  }
  return { ctx, log }
}

describe('runIssueAction', () => {
  it.each([
    ['restart-receiver', {}, [['startReceiver', 's2']]],
    ['refresh-network', {}, [['refreshNetworkPerformanceDiagnostics', false, false], ['runConnectionTest', 's2']]],
    ['open-wifi-settings', {}, [['openPlatformSettings', 'wifi']]],
    ['open-firewall-settings', {}, [['openPlatformSettings', 'firewall']]],
    ['open-disk-settings', {}, [['openPlatformSettings', 'disk']]],
    ['refresh-pairing', {}, [['openConnectionDialog', 's2']]],
    ['refresh-pairing', { dialogOpen: true }, [['refreshPairingQRCodeOnly']]],
    ['select-existing-space', {}, [['selectSpace', 's2']]],
    ['choose-other-folder', {}, [['chooseBackupSpaceFolder']]],
    ['relink-folder', {}, [['relinkBackupSpaceFolder', 's2']]],
    ['open-folder', {}, [['openPath', 'backup space folder', '/srv/two']]],
    ['resume-transfer', {}, [['selectSpace', 's2'], ['startReceiver', 's2'], ['refreshNetworkPerformanceDiagnostics', false, false],
      ['setNotice', 'Receiver is ready. Kestrova will resume automatically when the iPhone reconnects.']]],
    ['retry-verification', {}, [['selectSpace', 's2'], ['auditLibrary']]],
    ['refresh-device', {}, [['selectSpace', 's2'], ['startReceiver', 's2'], ['loadStatuses']]],
    ['refresh-device', { paired: false }, [['selectSpace', 's2'], ['startReceiver', 's2'], ['loadStatuses'], ['openConnectionDialog', 's2']]],
    ['refresh-backup-space', {}, [['loadBackupSpaceLocalStatuses', true, false]]],
    ['run-system-check', {}, [['runSystemCheck', 's2']]],
    ['open-logs', {}, [['selectView', 'logs'], ['refreshRecentLogs', 's2', false]]],
    ['open-logs', { logsOffered: false, spaceID: 's1' }, [['openPath', 'logs folder', '/srv/one/.kestrova/logs']]],
    // An issue of a space that is gone acts on the selected one.
    ['restart-receiver', { spaceID: 'gone' }, [['startReceiver', 's1']]],
  ])('%s %j', async (id, options, expected) => {
    const { ctx, log } = fakeContext(options)
    await useIssueActions(ctx).runIssueAction(id)
    expect(ctx.completeIssue).toHaveBeenCalledOnce()
    expect(log).toEqual(expected)
  })

  it('asks before removing the space, and without a space checks the environment', async () => {
    const { ctx } = fakeContext()
    await useIssueActions(ctx).runIssueAction('remove-space')
    expect(ctx.pendingRemoval.value).toEqual(SPACES[1])

    for (const id of ['run-system-check', 'open-logs', 'refresh-network']) {
      const none = fakeContext()
      none.ctx.spaces = () => []
      none.ctx.selectedSpace = () => null
      await useIssueActions(none.ctx).runIssueAction(id)
      expect(none.log.at(-1)).toEqual(['runEnvironmentCheck', true])
    }
  })

  it('does nothing without a current issue', async () => {
    const { ctx, log } = fakeContext()
    ctx.currentIssue.value = null
    await useIssueActions(ctx).runIssueAction('restart-receiver')
    expect(ctx.completeIssue).not.toHaveBeenCalled()
    expect(log).toEqual([])
  })
})

const LABELS = { checked: 'Kestrova checked', nextStep: 'Next step', technicalDetails: 'Technical details', close: 'Close' }
const record = (extra = {}) => ({
  id: 'kestrova-issue-low-disk-s1-', kind: 'low-disk', severity: 'warning', blocking: true, title: 'Disk', summary: 'Full', nextStep: 'Free space',
  evidence: [{ label: 'Available', value: '1 GB' }], primaryAction: { id: 'open-folder', label: 'Open', destructive: false },
  secondaryAction: { id: 'remove-space', label: 'Remove', destructive: true }, technicalDetail: 'no space left', ...extra,
})

describe('KestrovaIssueDialog', () => {
  it('is a modal alert for a blocking issue: focus, Tab inside, Escape and the backdrop close it', async () => {
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    const wrapper = mount(KestrovaIssueDialog, { props: { issue: record(), labels: LABELS }, attachTo: document.body })
    await nextTick()
    const panel = wrapper.get('.kestrova-issue-dialog')
    expect(panel.attributes()).toMatchObject({ role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'kestrova-issue-low-disk-s1--title', 'aria-describedby': 'kestrova-issue-low-disk-s1--summary' })
    expect(panel.classes()).toContain('tone-warning')
    expect(document.activeElement).toBe(wrapper.get('.issue-dialog-close').element)
    expect(wrapper.get('#kestrova-issue-low-disk-s1--title').text()).toBe('Disk')
    expect(wrapper.get('dl').text()).toContain('Available1 GB')
    expect(wrapper.get('details code').text()).toBe('no space left')
    const [secondary, primary] = wrapper.findAll('footer button')
    expect([secondary.classes('danger'), primary.classes('danger')]).toEqual([true, false])

    // Tab from the last control wraps to the first, Shift+Tab from the first to the last.
    primary.element.focus()
    await panel.trigger('keydown', { key: 'Tab' })
    expect(document.activeElement).toBe(wrapper.get('.issue-dialog-close').element)
    await panel.trigger('keydown', { key: 'Tab', shiftKey: true })
    expect(document.activeElement).toBe(primary.element)

    await primary.trigger('click')
    await secondary.trigger('click')
    await panel.trigger('keydown', { key: 'Escape' })
    await wrapper.get('.issue-dialog-backdrop').trigger('click')
    expect(Object.keys(wrapper.emitted())).toEqual(expect.arrayContaining(['primary', 'secondary', 'close']))
    expect(wrapper.emitted('close')).toHaveLength(2)

    wrapper.unmount()
    expect(document.activeElement).toBe(opener)
    opener.remove()
  })

  it('docks a non-blocking issue without taking focus; working disables every button and Escape', async () => {
    const wrapper = mount(KestrovaIssueDialog, {
      props: { issue: record({ blocking: false, severity: 'info', technicalDetail: undefined, secondaryAction: undefined }), labels: LABELS, isWorking: true },
      attachTo: document.body,
    })
    await nextTick()
    const panel = wrapper.get('.kestrova-issue-dialog')
    expect(panel.attributes('role')).toBe('region')
    expect(panel.attributes('aria-live')).toBe('polite')
    expect(panel.attributes('aria-modal')).toBeUndefined()
    expect(wrapper.get('.issue-dialog-backdrop').classes()).toContain('is-nonblocking')
    expect(wrapper.find('details').exists()).toBe(false)
    expect(wrapper.findAll('button').every((button) => button.element.disabled)).toBe(true)
    await panel.trigger('keydown', { key: 'Escape' })
    await wrapper.setProps({ isWorking: false })
    await wrapper.get('.issue-dialog-backdrop').trigger('click')
    expect(wrapper.emitted('close')).toBeUndefined()
    await panel.trigger('keydown', { key: 'Escape' })
    expect(wrapper.emitted('close')).toHaveLength(1)
    wrapper.unmount()
  })
})
