import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { reactive, ref } from 'vue'
import { canUseRuntime, invoke } from '../src/bridge.js'
import { translateFor } from '../src/i18n/localization.js'
import { useCommandLayer } from '../src/app/useCommandLayer.js'
import { useMediaLibrary } from '../src/app/useMediaLibrary.js'
import { installFakeBridge } from './support/fakeBridge.js'
import { buildLibraryResources, fakeLibraryCommands } from './support/fakeLibrary.js'
import recordedPage from './fixtures/library/resources-page-1.json'
import recordedSummary from './fixtures/library/summary.json'
import recordedEvents from './fixtures/library/cleanup-events.json'
import recordedAuditPages from './fixtures/library/library-audit-pages.json'
import recordedResourceAudit from './fixtures/library/resource-audit-failed.json'

const ROOT = '/home/alex/Pictures/Kestrova Family'
const URL_A = 'https://192.168.1.20:8765'
const LIBRARY = buildLibraryResources(recordedPage.resources[3], 120, ROOT)

let bridge

// The library state with the command layer and the rest of the App's context as test doubles.
function setup(handlers = {}, { runtime = true } = {}) {
  const fake = fakeLibraryCommands(LIBRARY, { summary: recordedSummary, cleanupEvents: recordedEvents })
  if (runtime) bridge = installFakeBridge(document, { ...fake.handlers, ...handlers })
  const issues = []
  const translate = (key, params) => translateFor(key, 'en', params)
  const command = useCommandLayer({ translate, raiseIssue: (...args) => issues.push(args) })
  const ctx = {
    canUseRuntime, invoke, translate, language: ref('en'), ...command,
    currentReceiverURL: ref(URL_A), currentBackupFolder: ref('Not selected'), selectedSpace: () => ({ id: 's1', path: ROOT }),
    snapshot: reactive({ verifiedResources: 0, verifiedBytes: 0, lastUploadAt: '', statusSource: 'cached', pairedDeviceCount: 0 }),
    updatePairedDeviceCountFromSnapshot: vi.fn(), reportAuditFailure: vi.fn(), copyText: vi.fn(async () => true), openPath: vi.fn(async () => {}),
    isDesktopAuthorized: () => true, reconnectSelectedBackupSpace: vi.fn(), selectView: vi.fn(),
  }
  return { library: useMediaLibrary(ctx), ctx, issues, command }
}

const pageCalls = () => bridge.of('receiver_library_resources').map((call) => call.args)
const expectedOrder = () => [...LIBRARY].sort((a, b) => (b.captured_at < a.captured_at ? -1 : 1)).map((r) => r.resource_id)

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  bridge?.remove()
  bridge = null
  vi.useRealTimers()
})

// Runs the zero-delay timers a flow yields to until it has finished.
async function finish(flow) {
  let done = false
  flow.finally(() => { done = true })
  while (!done) await vi.advanceTimersByTimeAsync(1)
  await flow
}

async function settle() {
  await vi.advanceTimersByTimeAsync(0)
  await flushPromises()
}

describe('library pages', () => {
  it('page forwards and back through the cursors over 120 resources, and start over on a new sort', async () => {
    const { library } = setup()
    await library.loadLibraryResources(false)
    const order = expectedOrder()
    const ids = () => library.resourceRows.value.map((r) => r.resource_id)
    expect(ids()).toEqual(order.slice(0, 25))
    for (const offset of [25, 50, 75, 100]) {
      await library.nextResourcePage()
      expect(ids(), `page at ${offset}`).toEqual(order.slice(offset, offset + 25))
    }
    expect([library.resourcePageOffset.value, library.canNextResourcePage.value, library.resourceRows.value.length]).toEqual([100, false, 20])
    await library.previousResourcePage()
    await library.previousResourcePage()
    expect(ids()).toEqual(order.slice(50, 75))
    const calls = pageCalls()
    const cursorFor = (offset) => calls.find((call) => call.offset === offset && call.cursor)?.cursor
    expect(calls[0]).toEqual({ baseUrl: URL_A, status: null, devicePresence: null, resourceKind: null, sort: 'date', deviceId: null, query: null, limit: 25, offset: 0, cursor: null })
    expect(calls.map((call) => [call.offset, Boolean(call.cursor)])).toEqual([[0, false], [25, true], [50, true], [75, true], [100, true], [75, true], [50, true]])
    // Back to a page: the cursor remembered for it, the one the page before it returned.
    expect(calls[6].cursor).toBe(calls[2].cursor)
    expect(cursorFor(25)).not.toBe(cursorFor(50))

    await library.setResourceSort('size')
    expect(pageCalls().at(-1)).toMatchObject({ sort: 'size', offset: 0, cursor: null })
    await library.nextResourcePage()
    const bySize = [...LIBRARY].sort((a, b) => b.size - a.size || (b.updated_at < a.updated_at ? -1 : 1)).map((r) => r.resource_id)
    expect(ids()).toEqual(bySize.slice(25, 50))
  })

  it('send the filters and the trimmed search, and reset them', async () => {
    const { library } = setup()
    library.resourceSearch.value = '  IMG_101  '
    await library.setResourceStatusFilter('verified', 'computer_only')
    await library.setResourceKindFilter('video')
    expect(pageCalls().at(-1)).toMatchObject({ status: 'verified', devicePresence: 'computer_only', resourceKind: 'video', query: 'IMG_101', offset: 0, cursor: null })
    expect(library.resourceRows.value.every((r) => r.device_presence === 'removed' && /video/.test(r.media_type) && r.filename.includes('IMG_101'))).toBe(true)
    await library.showFailedResources()
    expect(pageCalls().at(-1)).toMatchObject({ status: 'failed', devicePresence: null, resourceKind: null, query: 'IMG_101' })
    await library.clearResourceFilters()
    expect(pageCalls().at(-1)).toMatchObject({ status: null, devicePresence: null, resourceKind: null, deviceId: null, query: null })
    expect(library.resourceTotal.value).toBe(120)
  })

  it('drop an answer that arrives after the space changed or the receiver moved', async () => {
    let answer
    const { library, ctx, issues } = setup({ receiver_library_resources: () => new Promise((resolve) => { answer = resolve }) })
    const loading = library.loadLibraryResources(false)
    await settle()
    library.clearMediaLibrarySession()
    answer({ resources: LIBRARY.slice(0, 25), total: 120, offset: 0, next_cursor: 'abc' })
    await loading
    expect(library.resourceRows.value).toEqual([])

    const again = library.loadLibraryResources(false)
    await settle()
    ctx.currentReceiverURL.value = 'https://192.168.1.20:8766'
    answer({ resources: LIBRARY.slice(0, 25), total: 120, offset: 0, next_cursor: 'abc' })
    await again
    expect(library.resourceRows.value).toEqual([])
    expect(issues).toEqual([])
  })

  it('filters and pages the sample rows in the browser preview', async () => {
    const { library } = setup({}, { runtime: false })
    library.loadPreviewLibrary({ summary: recordedSummary, resources: LIBRARY, cleanupEvents: [] })
    expect(library.resourceRows.value).toHaveLength(25)
    library.setResourceKindFilter('video')
    expect(library.resourceTotal.value).toBe(40)
    library.resourceSearch.value = 'img_1014'
    library.applyResourceFilters()
    expect(library.resourceRows.value.map((r) => r.filename)).toEqual(['IMG_1014.MOV'])
  })
})

describe('library summary and cleanup events', () => {
  it('poll the summary every 750 ms while the background scan runs, and stop when it ends', async () => {
    let running = true
    const { library, ctx } = setup({ receiver_library_summary: () => ({ ...recordedSummary, media_discovery: { running, scanned_files: 4, imported_files: 1 } }) })
    await library.loadLibrarySummary(true)
    expect(ctx.currentBackupFolder.value).toBe(ROOT)
    expect(ctx.snapshot).toMatchObject({ verifiedResources: 5, verifiedBytes: recordedSummary.verified_bytes, lastUploadAt: recordedSummary.latest_upload_at, statusSource: 'live' })
    expect(ctx.updatePairedDeviceCountFromSnapshot).toHaveBeenCalledWith(2)
    expect(ctx.notice.value).toBe('Backup library summary loaded from receiver.')
    await vi.advanceTimersByTimeAsync(749)
    expect(bridge.of('receiver_library_summary')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(bridge.of('receiver_library_summary')).toHaveLength(2)
    running = false
    await vi.advanceTimersByTimeAsync(750)
    await settle()
    await vi.advanceTimersByTimeAsync(3000)
    expect(bridge.of('receiver_library_summary')).toHaveLength(3)
  })

  it('take the totals of the recorded cleanup events and fall back to the page when the total is missing', async () => {
    const { library } = setup({
      receiver_cleanup_events: (args, index) => (index === 0 ? recordedEvents
        : { events: [{ resource_count: 3 }, { resource_count: -2, resource_summaries: 'bad' }, { resource_count: 4 }], total: 3, total_resources: null }),
    })
    await library.loadCleanupEvents(false)
    expect(bridge.of('receiver_cleanup_events')[0].args).toEqual({ baseUrl: URL_A, deviceId: null, limit: 20, offset: 0 })
    expect([library.cleanupEventTotal.value, library.cleanupEventResourceTotal.value, library.cleanupEventTotalBytes.value, library.cleanupEventsLoaded.value])
      .toEqual([1, 1, recordedEvents.total_bytes, true])
    await library.loadCleanupEvents(false)
    expect(library.cleanupEventResourceTotal.value).toBe(7)
    expect(library.cleanupEventRows.value.every((event) => Array.isArray(event.resource_summaries))).toBe(true)
    expect(library.cleanupEventMediaCounts.value).toEqual({})
  })
})

describe('library audit', () => {
  it('walks the pages, sums them and reports the failures', async () => {
    const fake = fakeLibraryCommands(LIBRARY, { auditFailures: ['res-1000', 'res-1050'] })
    const { library, ctx } = setup({ receiver_library_audit: fake.handlers.receiver_library_audit })
    await finish(library.auditLibrary())
    const pages = bridge.of('receiver_library_audit').map((call) => call.args)
    const stored = LIBRARY.filter((r) => r.final_path).length
    expect(pages.map((p) => [p.offset, p.auditId])).toEqual(
      Array.from({ length: Math.ceil(stored / 25) }, (_, i) => [i * 25, i === 0 ? null : 'audit-1']))
    expect(pages[0]).toEqual({ baseUrl: URL_A, limit: 25, offset: 0, auditId: null, cancel: false })
    expect(library.latestAuditSummary.value).toBe(`Checked ${stored}, passed ${stored - 2}, failed 2.`)
    expect(ctx.notice.value).toBe('Library audit completed with failures.')
    expect(ctx.reportAuditFailure).toHaveBeenCalledWith(2, 'resource audit failed')
    expect(library.isLibraryAuditRunning.value).toBe(false)
    expect(bridge.names().slice(-2)).toEqual(['receiver_library_summary', 'receiver_library_resources'])
  })

  it('follows the recorded pages of a receiver whose file was altered', async () => {
    const { library, ctx } = setup({ receiver_library_audit: (args, index) => recordedAuditPages[index] })
    await finish(library.auditLibrary())
    expect(bridge.of('receiver_library_audit').map((call) => [call.args.offset, call.args.auditId])).toEqual([
      [0, null], [2, recordedAuditPages[0].audit_id], [4, recordedAuditPages[0].audit_id]])
    expect(library.latestAuditSummary.value).toBe('Checked 5, passed 4, failed 1.')
    expect(ctx.reportAuditFailure).toHaveBeenCalledWith(1, 'resource audit failed')
  })

  it('cancels while a page is in flight', async () => {
    let release
    const { library, ctx } = setup({
      receiver_library_audit: (args, index) => {
        if (args.cancel) {
          release()
          return { audit_id: args.auditId, cancelled: true }
        }
        if (index === 0) return { audit_id: 'audit-7', total: 60, checked: 25, passed: 25, failed: 0, failures: [], has_more: true, next_offset: 25 }
        return new Promise((resolve, reject) => { release = () => reject('receiver request failed: 409 library audit was cancelled') })
      },
    })
    const running = library.auditLibrary()
    await settle()
    await settle()
    expect(library.isLibraryAuditRunning.value).toBe(true)
    expect(ctx.workingLine.value).toBe('Auditing backup resources')
    library.cancelLibraryAudit()
    expect(library.latestAuditSummary.value).toBe('Canceling backup library audit…')
    await running
    expect(bridge.of('receiver_library_audit').at(-1).args).toEqual({ baseUrl: URL_A, limit: 25, offset: 0, auditId: 'audit-7', cancel: true })
    expect(library.latestAuditSummary.value).toBe('Backup library audit canceled after 25 of 60.')
    expect(ctx.notice.value).toBe('Backup library audit canceled.')
    expect(library.isLibraryAuditRunning.value).toBe(false)
    expect(ctx.workingLine.value).toBe('')
  })

  it('stops when a page does not move the offset on, and ends a session left by a space change', async () => {
    const stuck = setup({ receiver_library_audit: (args) => (args.cancel ? { cancelled: true }
      : { audit_id: 'audit-9', total: 50, checked: 0, passed: 0, failed: 0, failures: [], has_more: true, next_offset: args.offset }) })
    await stuck.library.auditLibrary()
    expect(bridge.of('receiver_library_audit').map((call) => call.args.cancel)).toEqual([false, true])
    expect(stuck.issues).toHaveLength(1)
    expect(stuck.library.isLibraryAuditRunning.value).toBe(false)
    bridge.remove()

    let next
    const moved = setup({ receiver_library_audit: (args, index) => {
      if (args.cancel) return { cancelled: true }
      if (index === 0) return new Promise((resolve) => { next = resolve })
      throw 'unexpected page'
    } })
    const running = moved.library.auditLibrary()
    await settle()
    moved.library.clearMediaLibrarySession()
    expect(moved.library.isLibraryAuditRunning.value).toBe(false)
    next({ audit_id: 'audit-3', total: 60, checked: 25, passed: 25, failed: 0, failures: [], has_more: true, next_offset: 25 })
    await running
    expect(bridge.of('receiver_library_audit').map((call) => [call.args.offset, call.args.cancel, call.args.auditId])).toEqual([[0, false, null], [0, true, 'audit-3']])
    expect(moved.ctx.notice.value).toBe('Backup library audit canceled.')
    expect(moved.library.latestAuditSummary.value).toBe('')
  })

  it('audits one resource of the page and raises the failure', async () => {
    const { library, ctx } = setup({ receiver_resource_audit: () => recordedResourceAudit })
    await library.loadLibraryResources(false)
    const target = library.resourceRows.value[0]
    await library.auditMediaLibraryResource(target.resource_id)
    expect(bridge.of('receiver_resource_audit')[0].args).toEqual({ baseUrl: URL_A, uploadId: target.upload_id, resourceId: target.resource_id })
    expect(library.latestAuditSummary.value).toBe('Resource audit result: Backup resource HEIC, resource audit failed')
    expect(library.auditedResourceID.value).toBe('res-0420')
    expect(library.libraryRows.value.find((row) => row.id === 'res-0420')).toBeUndefined() // the audited resource is not on this built page
    expect(ctx.reportAuditFailure).toHaveBeenCalledWith(1, 'resource audit failed')
    await library.auditMediaLibraryResource('not-on-page')
    expect(bridge.of('receiver_resource_audit')).toHaveLength(1)
  })
})

describe('evidence and opening', () => {
  it('copies the evidence, path and checksum of a page row and opens its folder or file', async () => {
    const { library, ctx } = setup()
    await library.loadLibraryResources(false)
    const stored = library.resourceRows.value.find((r) => r.final_path)
    const unfinished = library.resourceRows.value.find((r) => !r.final_path)
    await library.copyMediaLibraryResourceEvidence(stored.resource_id)
    const row = library.libraryRows.value.find((r) => r.id === stored.resource_id)
    expect(ctx.copyText).toHaveBeenLastCalledWith('Backup evidence summary',
      `Evidence summary: ${row.typeLabel} backup resource ${row.fileFormat}; status Safely backed up; size ${row.sizeLabel}; device ${row.sourceDevice}; Local path available; Hash stored for verification.`)
    await library.copyMediaLibraryResourcePath(stored.resource_id)
    expect(ctx.copyText).toHaveBeenLastCalledWith('Resource path', stored.final_path.slice(ROOT.length + 1))
    await library.copyMediaLibraryResourceChecksum(stored.resource_id)
    expect(ctx.copyText).toHaveBeenLastCalledWith('SHA-256 checksum', stored.sha256)
    await library.openMediaLibraryResourceFile(stored.resource_id)
    expect(ctx.openPath).toHaveBeenLastCalledWith('original media file', stored.final_path, false, { resourceName: stored.filename, resourcePath: row.evidence.path })
    await library.openMediaLibraryResource(stored.resource_id)
    expect(ctx.openPath).toHaveBeenLastCalledWith('resource folder', stored.final_path, true, expect.any(Object))

    library.copyMediaLibraryResourceEvidence(unfinished.resource_id)
    library.openMediaLibraryResource(unfinished.resource_id)
    expect(ctx.notice.value).toBe('This resource does not have a finalized backup path yet.')
    expect(ctx.copyText).toHaveBeenCalledTimes(3)
    expect(ctx.openPath).toHaveBeenCalledTimes(2)
  })

  it('exports diagnostics of the current filters and page', async () => {
    const { library, ctx } = setup({ receiver_export_diagnostics: () => ({ path: '/home/alex/.local/share/x.json', generated_at: '1', resource_count: 25 }) })
    await library.loadLibraryResources(false)
    await library.nextResourcePage()
    library.resourceSearch.value = ' beach '
    await library.exportDiagnostics()
    expect(bridge.of('receiver_export_diagnostics')[0].args).toEqual({
      baseUrl: URL_A, status: null, devicePresence: null, resourceKind: null, sort: 'date', deviceId: null, query: 'beach', limit: 25, offset: 25,
    })
    expect(ctx.notice.value).toBe('Diagnostics exported: 25 resources. Open it from diagnostic actions; copied summaries stay share-safe.')
  })
})
