// Reading log lines (the receiver's own, recorded, and the other forms), and the log panel's
// filters, compact form and follow mode.
import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import BackupSpaceLogDiagnosticsPanel from '../src/components/BackupSpaceLogDiagnosticsPanel.vue'
import { logCategory, logSourceText, parseLogLine } from '../src/app/logLines.js'
import { recordedLogs } from './fixtures/receiverUpload.js'

const localClock = (iso) => {
  const at = new Date(iso)
  const two = (value) => String(value).padStart(2, '0')
  return `${two(at.getHours())}:${two(at.getMinutes())}:${two(at.getSeconds())}.000`
}

describe('log lines', () => {
  it.each([
    ['[2025-01-02T03:04:05Z] chunk_write_failed error=disk full', { level: 'ERROR', source: 'chunk_write_failed', message: 'error=disk full', time: localClock('2025-01-02T03:04:05Z') }],
    // upload_failed is one word, so it holds no word "failed".
    ['[2025-01-02T03:04:05Z] upload_failed reason=busy', { level: 'INFO', source: 'upload_failed' }],
    ['12:00:01 WARNING net.monitor link changed', { time: '12:00:01', level: 'WARN', source: 'net.monitor', message: 'link changed' }],
    ['12:00:01.250 TRACE chunk.queue drained', { time: '12:00:01.250', level: 'DEBUG' }],
    ['[2025-01-02T03:04:05Z] http_request_error peer=192.0.2.xx timeout', { level: 'WARN' }],
    ['[not a time] receiver_started', { time: 'not a time', level: 'INFO' }],
    ['a line in no known form, permission denied', { time: '--:--:--', source: 'Kestrova', level: 'ERROR', message: 'a line in no known form, permission denied' }],
  ])('%s', (line, expected) => {
    expect(parseLogLine(line, 0)).toMatchObject(expected)
  })

  it('shows a dotted source in two parts', () => {
    expect(['net.monitor', '.hidden', 'trailing.', 'plain'].map(logSourceText)).toEqual(['net · monitor', '.hidden', 'trailing.', 'plain'])
  })

  it('reads the recorded receiver log: one error (the failed checksum), the rest information', () => {
    const parsed = recordedLogs('after-failure').lines.map((line, index) => parseLogLine(line, index))
    expect(parsed.filter((entry) => entry.time === '--:--:--')).toEqual([])
    const errors = parsed.filter((entry) => entry.level === 'ERROR')
    expect(errors.map((entry) => [entry.source, entry.message])).toEqual([
      ['finish_resource_failed', expect.stringContaining('error=sha256 mismatch')],
    ])
    expect(new Set(parsed.map((entry) => entry.level))).toEqual(new Set(['INFO', 'ERROR']))
  })

  it('sorts recorded lines into the compact categories', () => {
    const category = (event) => {
      const line = recordedLogs('second-batch-complete').lines.concat(recordedLogs('during-stall').lines)
        .find((candidate) => candidate.includes(`] ${event} `))
      return logCategory(parseLogLine(line, 0))
    }
    expect(['write_chunk_commit', 'finish_resource_failed', 'pair_device_success', 'create_upload', 'tls_handshake_succeeded'].map(category))
      .toEqual(['receive', 'verify', 'connection', 'receive', 'info'])
    expect(logCategory(parseLogLine('12:00:01 WARN net.monitor link flapped', 0))).toBe('warning')
    expect(logCategory(parseLogLine('12:00:01 INFO net.monitor retrying in 2s', 0))).toBe('retry')
  })
})

const LABELS = { title: 'Log file', recentLog: 'Activity log', exportLogs: 'Export complete log', empty: 'No receiver log yet', viewAll: 'View all' }
let wrapper

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

const lines = (count) => Array.from({ length: count }, (_, i) => `[2026-12-26T21:14:${String(10 + i).padStart(2, '0')}Z] write_chunk_commit offset=${i}`)

describe('the log panel', () => {
  it('shows the first five of seven lines in the compact form, with the count of all, and no level English fallback for given labels', async () => {
    wrapper = mount(BackupSpaceLogDiagnosticsPanel, { props: { variant: 'transfer', maxLines: 5, lines: lines(7), logPath: '.../logs/receiver.log', labels: { ...LABELS, receive: 'Empfang' } } })
    const rows = wrapper.findAll('.log-line:not(.log-line-head)')
    expect(rows.map((row) => row.find('.log-line-message').text())).toEqual(['offset=0', 'offset=1', 'offset=2', 'offset=3', 'offset=4'])
    expect(wrapper.find('.log-panel-count').text()).toBe('7 / 7')
    expect(rows[0].find('.log-line-category').text()).toBe('Empfang')
    expect(rows[0].find('.log-line-time').text()).toHaveLength(5)
    await wrapper.find('.text-button').trigger('click')
    expect(wrapper.emitted('view-all')).toHaveLength(1)
    // Texts the compact form is not given fall back to fixed English.
    expect(wrapper.find('.log-panel-footer').text()).toContain('Local time · Sensitive fields are redacted')
  })

  it('filters by level and text, and moves the level choice with the arrow keys', async () => {
    const mixed = ['12:00:01 INFO a.b first', '12:00:02 ERROR a.b second', '12:00:03 DEBUG a.b third', '12:00:04 WARN c.d fourth']
    wrapper = mount(BackupSpaceLogDiagnosticsPanel, { props: { lines: mixed, labels: LABELS }, attachTo: document.body })
    const options = () => wrapper.findAll('.log-level-option')
    expect(options().map((option) => option.text())).toEqual(['All 4', 'Info 1', 'Warning 1', 'Error 1', 'Debug 1'])
    await options()[4].trigger('click')
    expect(wrapper.findAll('.log-line-message').map((cell) => cell.text())).toEqual(['third'])
    await options()[4].trigger('keydown', { key: 'ArrowRight' })
    await nextTick()
    expect(options()[0].attributes('aria-checked')).toBe('true')
    expect(document.activeElement).toBe(options()[0].element)
    await wrapper.find('input[type="search"]').setValue('  C.D ')
    expect(wrapper.findAll('.log-line-message').map((cell) => cell.text())).toEqual(['fourth'])
    expect(wrapper.find('.log-panel-count').text()).toBe('1 / 4')
  })

  it('follows the newest line until the user scrolls up, then leaves the position alone', async () => {
    wrapper = mount(BackupSpaceLogDiagnosticsPanel, { props: { lines: lines(3), labels: LABELS }, attachTo: document.body })
    const region = wrapper.find('.stitch-log-terminal').element
    let content = 1000
    Object.defineProperty(region, 'scrollHeight', { configurable: true, get: () => content })
    Object.defineProperty(region, 'clientHeight', { configurable: true, get: () => 200 })
    await wrapper.setProps({ lines: lines(4) })
    await nextTick()
    expect(region.scrollTop).toBe(1000)
    // The region grew by itself: follow again.
    content = 1100
    region.scrollTop = 850
    await wrapper.find('.stitch-log-terminal').trigger('scroll')
    expect(region.scrollTop).toBe(1100)
    // The user scrolls 100 px up.
    region.scrollTop = 800
    await wrapper.find('.stitch-log-terminal').trigger('scroll')
    expect(wrapper.find('.log-follow-control input').element.checked).toBe(false)
    await wrapper.setProps({ lines: lines(6) })
    await nextTick()
    expect(region.scrollTop).toBe(800)
  })

  it('exports from the full form, not while working', async () => {
    wrapper = mount(BackupSpaceLogDiagnosticsPanel, { props: { lines: [], labels: LABELS, isWorking: true } })
    const button = wrapper.find('.log-panel-header button.secondary')
    expect(button.attributes('disabled')).toBeDefined()
    expect(wrapper.find('.log-empty').text()).toBe('No receiver log yet')
    await wrapper.setProps({ isWorking: false })
    await button.trigger('click')
    expect(wrapper.emitted('export')).toHaveLength(1)
  })
})
