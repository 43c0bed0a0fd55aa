import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useCommandLayer, NOTICE_LIFETIME_MS } from '../src/app/useCommandLayer.js'

function layer() {
  const raised = []
  const command = useCommandLayer({ translate: (key) => key, raiseIssue: (...args) => raised.push(args) })
  return { command, raised }
}

describe('command layer', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('shows the newest task and clears the line only for its own label', async () => {
    const { command } = layer()
    let endFirst
    let endSecond
    const first = command.withTask('First', () => new Promise((resolve) => { endFirst = resolve }))
    const second = command.withTask('Second', () => new Promise((resolve) => { endSecond = resolve }))
    expect(command.workingLine.value).toBe('Second')
    endFirst()
    await first
    expect(command.workingLine.value).toBe('Second')
    endSecond()
    await second
    expect(command.workingLine.value).toBe('')
    await expect(command.withTask('Failing', async () => { throw new Error('boom') })).rejects.toThrow('boom')
    expect(command.isWorking.value).toBe(false)
    await command.withOptionalTask('Silent', false, async () => expect(command.workingLine.value).toBe(''))
  })

  it('clears a notice 6 s after it was last set', async () => {
    const { command } = layer()
    command.setNotice('Saved.')
    await vi.advanceTimersByTimeAsync(4000)
    command.setNotice('Saved.')
    await vi.advanceTimersByTimeAsync(NOTICE_LIFETIME_MS - 1)
    expect(command.notice.value).toBe('Saved.')
    await vi.advanceTimersByTimeAsync(1)
    expect(command.notice.value).toBe('')
  })

  it('hands a failure to the issue queue with its redacted detail', () => {
    const { command, raised } = layer()
    command.handleError('Receiver request failed: https://192.168.1.2:8765/health timed out')
    expect(command.errorMessage.value).toBe('Receiver is not reachable. Check that Kestrova Desktop and the iPhone are on the same local network.')
    expect(command.errorDetail.value).toBe('Receiver request failed: [receiver-url] timed out')
    expect(raised).toEqual([['transfer-stalled', {
      detail: 'Receiver request failed: [receiver-url] timed out',
      fingerprintDetail: 'receiver request failed: https://192.168.1.2:8765/health timed out',
    }, false]])
    command.handleError('x', 'The original file is not available at its recorded backup location.', 'missing-resource', { fingerprintDetail: '/a' })
    expect(command.errorMessage.value).toBe('The original file is not available at its recorded backup location.')
    expect(raised[1][0]).toBe('missing-resource')
    expect(raised[1][1].fingerprintDetail).toBe('/a')
    command.setErrorWithoutIssue('path does not exist')
    expect(raised).toHaveLength(2)
    command.clearError()
    expect(command.errorMessage.value + command.errorDetail.value).toBe('')
  })
})
