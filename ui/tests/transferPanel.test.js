// The transfer monitor panel: queue filters with their counts, the keys of the filter group,
// the retry button and the recovery strip, on rows built from a recorded stalled upload.
import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick, ref } from 'vue'
import BackupSpaceTransferMonitorPanel from '../src/components/BackupSpaceTransferMonitorPanel.vue'
import { useTransferMonitor } from '../src/app/useTransferMonitor.js'
import { formatBytes, formatCount, formatDuration, formatSpeed } from '../src/i18n/formatters.js'
import { recordedStatus, secondsAfter } from './fixtures/receiverUpload.js'
import { strictTranslate } from './support/strictTranslate.js'

const LABELS = {
  currentBatch: 'Current batch', all: 'All', active: 'Uploading', waiting: 'Verifying', failed: 'Failed', completed: 'Completed',
  queue: 'Transfer queue', showing: 'Showing', refreshStatus: 'Refresh status', exportLogs: 'Export complete log',
  refreshLogs: 'Refresh logs', connectionDetails: 'Connection details', currentFile: 'Current file',
}

// The recorded photo 30 s after its only chunk: stalled. Plus the verified and pending rows.
function stalledRows() {
  const status = recordedStatus('photo-stalled')
  const monitor = useTransferMonitor({
    statusFor: () => status, networkDiagnostics: ref(null), translate: strictTranslate(), now: () => secondsAfter(status.active_resources[0].updated_at, 30),
    formatBytes, formatCount, formatSpeed, formatDuration,
  })
  return monitor.backupSpaceTransferRows({ id: status.id })
}

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

const mountPanel = (props = {}) => {
  wrapper = mount(BackupSpaceTransferMonitorPanel, { props: { labels: LABELS, resources: stalledRows(), ...props }, attachTo: document.body })
  return wrapper
}
const filterButtons = () => wrapper.findAll('.transfer-queue-filter')
const shownNames = () => wrapper.findAll('.transfer-item-name').map((cell) => cell.text())

describe('the transfer queue', () => {
  it('counts a stalled row under both Uploading and Failed', async () => {
    mountPanel()
    expect(filterButtons().map((button) => button.text())).toEqual(['All 4', 'Uploading 1', 'Verifying 0', 'Failed 1', 'Completed 2'])
    await filterButtons()[1].trigger('click')
    expect(shownNames()).toEqual(['IMG_0003.JPG'])
    await filterButtons()[3].trigger('click')
    expect(shownNames()).toEqual(['IMG_0003.JPG'])
    expect(wrapper.find('.transfer-item-issue').text()).toBe('No new bytes for 30s')
    expect(wrapper.find('.transfer-health-chip').classes()).toContain('retrying')
    expect(wrapper.find('.transfer-health-chip').attributes('data-kestrova-tooltip')).toBe('No new bytes for 30s')
    expect(wrapper.find('.transfer-queue-summary').text()).toBe('Showing 1 ·')
  })

  it('moves the filter with the keys, wrapping, and focuses the chosen button', async () => {
    mountPanel()
    const group = wrapper.find('.transfer-queue-filters')
    await group.trigger('keydown', { key: 'ArrowLeft' })
    await nextTick()
    expect(filterButtons()[4].attributes('aria-checked')).toBe('true')
    expect(document.activeElement).toBe(filterButtons()[4].element)
    for (const [key, index] of [['ArrowDown', 0], ['End', 4], ['Home', 0], ['ArrowUp', 4], ['ArrowRight', 0]]) {
      await group.trigger('keydown', { key })
      await nextTick()
      expect(filterButtons()[index].attributes('aria-checked'), key).toBe('true')
    }
    await group.trigger('keydown', { key: 'a' })
    expect(filterButtons()[0].attributes('aria-checked')).toBe('true')
  })

  it('shows the retry button only with failed items; it picks the failed filter and emits nothing', async () => {
    mountPanel({ failedCount: 0 })
    expect(wrapper.find('.transfer-retry-button').exists()).toBe(false)
    await wrapper.setProps({ failedCount: 2 })
    const retry = wrapper.find('.transfer-retry-button')
    expect(retry.text()).toBe('Failed · 2')
    await retry.trigger('click')
    expect(filterButtons()[3].attributes('aria-checked')).toBe('true')
    expect(Object.keys(wrapper.emitted()).filter((name) => name.includes('-'))).toEqual([])
  })

  it('keeps the chosen filter across new rows and shows the empty text without rows', async () => {
    mountPanel({ emptyDetail: 'No active transfer items · Listening on port 8765' })
    await filterButtons()[4].trigger('click')
    await wrapper.setProps({ resources: stalledRows().slice(0, 3) })
    expect(filterButtons()[4].attributes('aria-checked')).toBe('true')
    await wrapper.setProps({ resources: [] })
    expect(wrapper.find('.transfer-queue-empty').text()).toBe('No active transfer items · Listening on port 8765')
  })
})

describe('the progress card and actions', () => {
  it('shows the percentage as a progress bar and sends its actions, none while working', async () => {
    mountPanel({ progressPercent: 89, stateLabel: 'Waiting for next chunk', needsRecovery: true, recoveryTitle: 'Continue pending backup from iPhone' })
    const bar = wrapper.find('[role="progressbar"]')
    expect([bar.attributes('aria-valuenow'), bar.text()]).toEqual(['89', '89%Waiting for next chunk'])
    expect(wrapper.find('.backup-space-recovery-strip').attributes('role')).toBe('status')
    for (const button of wrapper.findAll('.transfer-actions button, .backup-space-recovery-strip button')) await button.trigger('click')
    expect(Object.keys(wrapper.emitted()).sort()).toEqual(expect.arrayContaining(['connection-details', 'export-logs', 'refresh-logs', 'refresh-status']))
    await wrapper.setProps({ isWorking: true })
    expect(wrapper.findAll('.transfer-actions button, .backup-space-recovery-strip button').every((button) => button.attributes('disabled') !== undefined)).toBe(true)
  })

  // These lines count seconds: each is live text, whose inner span (the box that cuts the line
  // short) carries the whole line as its overflow tooltip.
  it('shows the lines that change every second as live text, tooltip and all', async () => {
    mountPanel({ labels: { ...LABELS, verifiedLibrary: 'Verified library' }, updatedLabel: 'Updated 4s ago', libraryLabel: '1/4 verified' })
    const note = wrapper.find('.transfer-actions-note .ks-live-text-value')
    expect([note.text(), note.attributes('data-kestrova-overflow-tooltip')]).toEqual(['Updated 4s ago · Verified library 1/4 verified', 'Updated 4s ago · Verified library 1/4 verified'])
    const stalled = wrapper.findAll('.backup-space-transfer-item:not(.transfer-queue-columns)')[0]
    const detail = stalled.find('.transfer-item-detail .ks-live-text-value')
    expect(detail.text()).toMatch(/^\S/)
    expect(detail.attributes('data-kestrova-overflow-tooltip')).toBe(detail.text())
    expect(stalled.find('.transfer-item-speed small .ks-live-text-value').text()).toBe(stalledRows()[0].age)
    await wrapper.setProps({ updatedLabel: 'Updated 5s ago' })
    expect(wrapper.find('.transfer-actions-note .ks-live-text-value').text()).toMatch(/^Updated 5s ago/)
  })
})
