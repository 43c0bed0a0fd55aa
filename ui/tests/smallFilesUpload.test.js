// The progress view replayed over what the window's poll got from a real receiver while a
// stand-in phone sent 42 small photos one after another (tests/fixtures/receiver-upload/
// small-files.json, recorded by scripts/record-small-files-fixture.mjs). Each file arrives in one
// chunk and is verified before the next poll, so no poll ever carries a measured speed.
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { ref } from 'vue'
import BackupSpaceProgressView from '../src/components/BackupSpaceProgressView.vue'
import { useTransferMonitor } from '../src/app/useTransferMonitor.js'
import { formatBytes, formatCount, formatDuration, formatSpeed } from '../src/i18n/formatters.js'
import recording from './fixtures/receiver-upload/small-files.json'
import { strictTranslate } from './support/strictTranslate.js'

const translate = strictTranslate('en')
const polls = recording.polls.map(({ at, statuses }) => ({ now: Date.parse(at), status: statuses[0] }))
const space = { id: polls[0].status.id, name: polls[0].status.name, path: polls[0].status.path }

// The view as it stands after one poll, read the way a person reads it.
function viewAt({ now, status }, nowMs = now) {
  const monitor = useTransferMonitor({
    statusFor: () => status, networkDiagnostics: ref(null), translate, formatBytes, formatCount, formatSpeed, formatDuration, now: () => nowMs,
  })
  const wrapper = mount(BackupSpaceProgressView, { props: { space, status, monitor, translate } })
  const text = (selector) => wrapper.get(selector).text()
  const facts = Object.fromEntries(wrapper.findAll('.transfer-fact').map((fact) => [fact.get('dt').text(), fact.get('dd').text()]))
  const rows = wrapper.findAll('.backup-space-transfer-item[data-resource-id]').map((row) => ({
    name: row.get('.transfer-item-name').text(), chip: row.get('.transfer-health-chip').text(), percent: row.get('.transfer-item-percent').text(),
  }))
  const filters = Object.fromEntries(wrapper.findAll('.transfer-queue-filter').map((button) => {
    const [label, count] = button.text().split(/\s(?=\d+$)/)
    return [label, Number(count)]
  }))
  return {
    state: text('.transfer-progress-state'), percent: text('.transfer-progress-value'), facts, currentFile: text('.transfer-current-file-name'),
    rows, filters, recovery: wrapper.find('.backup-space-recovery-strip').exists() ? text('.backup-space-recovery-strip strong') : null,
  }
}

const arriving = polls.filter(({ status: s }) => s.active_upload_completed_resource_count > 0 && s.active_upload_completed_resource_count < s.active_upload_resource_count)

describe('progress view over a recorded upload of many small files', () => {
  it('was recorded while items arrived one after another', () => {
    expect(recording.files).toBeGreaterThanOrEqual(40)
    expect(arriving.length).toBeGreaterThanOrEqual(8)
    expect(arriving.every(({ status }) => status.active_upload_bytes_per_second === 0)).toBe(true)
  })

  it('says the batch is being received while items arrive, and asks nothing of the phone', () => {
    for (const poll of arriving) {
      const view = viewAt(poll)
      expect(view.state, poll.status.active_upload_completed_resource_count).toBe('Receiving current batch')
      expect(view.recovery).toBeNull()
    }
  })

  it('takes the batch figures from the status totals, not from the listed rows', () => {
    for (const poll of arriving) {
      const { status } = poll
      const view = viewAt(poll)
      expect(view.facts['Completed / total']).toBe(`${status.active_upload_completed_resource_count} / ${status.active_upload_resource_count}`)
      expect(view.percent).toBe(`${Math.round((status.active_upload_received_bytes / status.active_upload_total_bytes) * 100)}%`)
      expect(view.facts['Batch bytes']).toBe(`${formatBytes(status.active_upload_received_bytes)} / ${formatBytes(status.active_upload_total_bytes)}`)
      // No item carries a speed, so none is shown; the queue lists at most 12 rows and its
      // filters count what they list.
      expect(['Calculating speed', 'Waiting for next chunk']).toContain(view.facts['Total speed'])
      expect(view.rows.length).toBeLessThanOrEqual(12)
      expect(view.filters.Completed).toBe(status.active_resources.filter((row) => row.status === 'verified').length)
    }
  })

  it('shows the file being sent as uploading, never queued', () => {
    for (const poll of arriving) {
      const view = viewAt(poll)
      expect(view.currentFile).toBe(poll.status.active_resource_name)
      const current = view.rows.find((row) => row.name === view.currentFile)
      if (current) expect(current.chip, view.currentFile).not.toBe('Queued')
      const pending = poll.status.active_resources.find((row) => row.filename === view.currentFile)?.status === 'pending'
      if (current && pending) expect(current.chip).toBe('Uploading')
      // A file whose bytes are all in waits for the phone's finish: it is no longer queued.
      for (const resource of poll.status.active_resources.filter((row) => row.status === 'uploading' && row.received_bytes >= row.size)) {
        expect(view.rows.find((row) => row.name === resource.filename).chip).toBe('Verifying')
      }
    }
    expect(arriving.some((poll) => viewAt(poll).rows.some((row) => row.name === poll.status.active_resource_name))).toBe(true)
  })

  it('falls back to the waiting texts once the phone has sent nothing for the stall window', () => {
    const poll = arriving[Math.floor(arriving.length / 2)]
    const view = viewAt(poll, Date.parse(poll.status.active_upload_updated_at) + 25000)
    expect(view.state).toBe('Waiting for iPhone to send queued items')
    expect(view.recovery).toBe('Continue pending backup from iPhone')
    expect(view.rows.find((row) => row.name === poll.status.active_resource_name)?.chip ?? 'Queued').toBe('Queued')
  })

  it('ends with the batch completed and every listed row verified', () => {
    const view = viewAt(polls.at(-1))
    expect(view.state).toBe('Current batch completed')
    expect(view.percent).toBe('100%')
    expect(view.facts['Completed / total']).toBe(`${recording.files} / ${recording.files}`)
    expect(view.currentFile).toBe('No active file')
    expect(view.rows.every((row) => row.chip === 'Completed')).toBe(true)
  })
})
