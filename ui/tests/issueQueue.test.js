import { describe, expect, it } from 'vitest'
import { useIssueQueue, DISMISSAL_WINDOW_MS } from '../src/app/useIssueQueue.js'
import { buildIssue } from '../src/app/issues.js'

const issue = (fingerprint, extra = {}) => ({ fingerprint, kind: fingerprint.split(':')[0], title: fingerprint, ...extra })

describe('useIssueQueue', () => {
  it('keeps one issue per fingerprint and refreshes the shown one', () => {
    const q = useIssueQueue()
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'))).toBe(true)
    expect(q.presentIssue(issue('transfer-stalled:s1:u1', { title: 'fresh' }))).toBe(false)
    expect(q.currentIssue.value.title).toBe('fresh')
    q.presentIssue(issue('firewall:s1:x'))
    expect(q.presentIssue(issue('firewall:s1:x'))).toBe(false)
    expect(q.queuedIssues.value).toHaveLength(1)
  })

  it('keeps a dismissed issue quiet for five minutes unless forced', () => {
    let now = 1000
    const q = useIssueQueue(() => now)
    q.presentIssue(issue('transfer-stalled:s1:u1'))
    q.dismissIssue()
    now += DISMISSAL_WINDOW_MS - 1
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'))).toBe(false)
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'), true)).toBe(true)
    q.completeIssue()
    now += 1
    expect(q.presentIssue(issue('transfer-stalled:s1:u1'))).toBe(true)
  })

  it('puts a blocking issue in front and keeps at most three waiting', () => {
    const q = useIssueQueue()
    q.presentIssue(issue('a:s:1'))
    for (const n of [2, 3, 4]) q.presentIssue(issue(`a:s:${n}`))
    expect(q.queuedIssues.value.map((i) => i.fingerprint)).toEqual(['a:s:2', 'a:s:3', 'a:s:4'])
    q.presentIssue(issue('low-disk:s:', { blocking: true }))
    expect(q.currentIssue.value.fingerprint).toBe('low-disk:s:')
    expect(q.queuedIssues.value.map((i) => i.fingerprint)).toEqual(['a:s:1', 'a:s:2', 'a:s:3'])
    q.presentIssue(issue('a:s:5'))
    expect(q.queuedIssues.value.map((i) => i.fingerprint)).toEqual(['a:s:2', 'a:s:3', 'a:s:5'])
  })

  it('resolves by kind and space and keeps issues of the selected space only', () => {
    const q = useIssueQueue()
    q.presentIssue(issue('missing-folder:s1:k', { spaceID: 's1' }))
    q.presentIssue(issue('missing-folder:s2:k', { spaceID: 's2' }))
    q.presentIssue(issue('generic:global:x'))
    q.resolveIssue('missing-folder', 's1')
    expect(q.currentIssue.value.fingerprint).toBe('missing-folder:s2:k')
    q.keepIssuesForSpace('s1')
    expect(q.currentIssue.value.fingerprint).toBe('generic:global:x')
    q.clearIssues()
    expect(q.currentIssue.value).toBeNull()
  })
})

describe('buildIssue identity', () => {
  const space = { id: 'space-1', name: 'Photos', path: '/srv/p' }
  const env = { selectedSpace: space, statusFor: () => ({ active_upload_id: 'upload-9' }) }

  it.each([
    ['low-disk', { fingerprintDetail: 'ignored' }, 'low-disk:space-1:'],
    ['transfer-stalled', {}, 'transfer-stalled:space-1:upload-9'],
    ['firewall', { fingerprintDetail: 'connection refused' }, 'firewall:space-1:connection refused'],
    ['duplicate-folder', { existingSpace: { id: 'space-2', name: 'Old' }, fingerprintDetail: 'space-2' }, 'duplicate-folder:space-2:space-2'],
  ])('%s', (kind, context, fingerprint) => {
    const built = buildIssue(kind, context, env)
    expect(built.fingerprint).toBe(fingerprint)
    expect(built.id).toBe(`kestrova-issue-${kind}-${fingerprint.replace(/[^A-Za-z0-9]+/g, '-').slice(-36)}`)
  })

  it('uses "global" without a space', () => {
    expect(buildIssue('generic', { fingerprintDetail: 'x' }, { selectedSpace: null, statusFor: () => null }).fingerprint).toBe('generic:global:x')
  })
})
