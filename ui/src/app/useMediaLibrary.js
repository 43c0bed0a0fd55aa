// The library of the selected backup space as the photos and free-space views hold it: the
// summary with its scan poll, one page of resources with its filters and cursors, thumbnails,
// the library audit, evidence, opening files, the cleanup events and the diagnostics export.
import { computed, ref } from 'vue'
import { formatBytes } from '../i18n/formatters.js'
import { redactError } from './errors.js'
import { PREVIEW_NOTICE } from './useSystemCommands.js'
import { useLibraryThumbnails } from './useLibraryThumbnails.js'
import {
  buildLibraryRow, displayPath, fileExtension, isStoredCopy, mediaTone, parseTimestamp, resourcePath, resourceStatusLabel, sourceDeviceLabel,
} from './libraryRows.js'

export const PAGE_SIZE = 25
export const DISCOVERY_POLL_MS = 750
export const CLEANUP_EVENT_PAGE = 20

const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0)
const nullWhenAll = (value) => (value === 'all' ? null : value)
const yieldToEventLoop = () => new Promise((resolve) => setTimeout(resolve, 0))

// The browser preview's stand-in for the receiver's listing: the same filters, order and pages.
function previewPage(resources, filters, offset) {
  const query = filters.query?.toLowerCase() ?? ''
  const matches = resources.filter((resource) => {
    if (filters.status && resource.status !== filters.status) return false
    if (filters.devicePresence === 'computer_only' && !(isStoredCopy(resource) && (resource.device_presence === 'removed' || resource.upload_id === 'legacy-import'))) return false
    if (filters.devicePresence === 'removed' && resource.device_presence !== 'removed') return false
    if (filters.devicePresence === 'present' && resource.device_presence !== 'present') return false
    if (filters.resourceKind && (mediaTone(resource) === 'live' ? 'photo' : mediaTone(resource)) !== filters.resourceKind) return false
    if (filters.deviceId && resource.device_id !== filters.deviceId) return false
    if (query && ![resource.filename, resource.final_path, resource.sha256, resource.asset_id, resource.upload_id]
      .some((value) => String(value ?? '').toLowerCase().includes(query))) return false
    return true
  })
  const key = {
    size: (resource) => count(resource.size),
    received: (resource) => parseTimestamp(resource.updated_at),
    date: (resource) => parseTimestamp(resource.captured_at || resource.updated_at),
  }[filters.sort] ?? ((resource) => parseTimestamp(resource.captured_at || resource.updated_at))
  matches.sort((a, b) => key(b) - key(a))
  return { resources: matches.slice(offset, offset + PAGE_SIZE), total: matches.length, offset, next_cursor: null }
}

// ctx: canUseRuntime, invoke, translate, language, withTask, withOptionalTask, setNotice,
// clearError, handleError, currentReceiverURL, currentBackupFolder, selectedSpace, snapshot,
// updatePairedDeviceCountFromSnapshot, reportAuditFailure, copyText, openPath, isDesktopAuthorized,
// reconnectSelectedBackupSpace, selectView (id, options)
export function useMediaLibrary(ctx) {
  const t = ctx.translate
  const librarySummary = ref(null)
  const selectedResourceStatus = ref('all')
  const selectedResourcePresence = ref('all')
  const selectedResourceKind = ref('all')
  const selectedResourceSort = ref('date')
  const resourceSearch = ref('')
  const selectedResourceDeviceID = ref('all')
  const requestedLocalStatus = ref('')
  const resourceRows = ref([])
  const resourceTotal = ref(0)
  const resourcePageOffset = ref(0)
  const latestAuditSummary = ref('')
  const isLibraryAuditRunning = ref(false)
  const auditedResourceID = ref('')
  const latestDiagnosticPath = ref('')

  const cleanupEventRows = ref([])
  const cleanupEventTotal = ref(0)
  const cleanupEventResourceTotal = ref(0)
  const cleanupEventTotalBytes = ref(0)
  const cleanupEventMediaCounts = ref({})
  const cleanupEventsLoaded = ref(false)
  const cleanupEventPageOffset = ref(0)

  const thumbnails = useLibraryThumbnails(ctx)
  let cursors = new Map()
  let pageGeneration = 0
  // Bumped whenever the session is cleared: answers that started before belong to another space.
  let sessionGeneration = 0
  let audit = null // the running library audit: { id, cancel, baseUrl }
  let discoveryTimer = null
  let previewResources = []

  const canPreviousResourcePage = computed(() => resourcePageOffset.value > 0)
  const canNextResourcePage = computed(() => resourcePageOffset.value + resourceRows.value.length < resourceTotal.value)

  const libraryRows = computed(() => resourceRows.value.map((resource) => buildLibraryRow(resource, {
    translate: t, language: ctx.language.value, spacePath: ctx.selectedSpace()?.path ?? '', auditedResourceID: auditedResourceID.value,
  })))

  const baseUrl = () => ctx.currentReceiverURL.value

  function currentFilters() {
    const query = resourceSearch.value.trim()
    return {
      status: nullWhenAll(selectedResourceStatus.value),
      devicePresence: nullWhenAll(selectedResourcePresence.value),
      resourceKind: nullWhenAll(selectedResourceKind.value),
      sort: selectedResourceSort.value,
      deviceId: nullWhenAll(selectedResourceDeviceID.value),
      query: query === '' ? null : query,
    }
  }

  function stopDiscoveryPoll() {
    if (discoveryTimer !== null) clearTimeout(discoveryTimer)
    discoveryTimer = null
  }

  // Summary.
  async function loadLibrarySummary(notify = true, showTask = notify) {
    if (!ctx.canUseRuntime()) return
    const session = sessionGeneration
    await ctx.withOptionalTask(t('Loading library summary'), showTask, async () => {
      try {
        const summary = await ctx.invoke('receiver_library_summary', { baseUrl: baseUrl() })
        if (session !== sessionGeneration) return
        librarySummary.value = summary
        if (typeof summary?.backup_root === 'string' && summary.backup_root !== '') ctx.currentBackupFolder.value = summary.backup_root
        Object.assign(ctx.snapshot, {
          verifiedResources: count(summary?.verified_resources),
          verifiedBytes: count(summary?.verified_bytes),
          lastUploadAt: summary?.latest_upload_at ?? '',
          statusSource: 'live',
        })
        ctx.updatePairedDeviceCountFromSnapshot(count(summary?.device_count))
        stopDiscoveryPoll()
        if (summary?.media_discovery?.running === true) {
          discoveryTimer = setTimeout(() => loadLibrarySummary(false), DISCOVERY_POLL_MS)
        }
        ctx.clearError()
        if (notify) ctx.setNotice(t('Backup library summary loaded from receiver.'))
      } catch (error) {
        if (session === sessionGeneration) ctx.handleError(error)
      }
    })
  }

  async function refreshLibraryDiscovery() {
    if (!ctx.canUseRuntime()) return
    await ctx.withTask(t('Scanning backup space'), async () => {
      try {
        await ctx.invoke('receiver_library_discovery_refresh', { baseUrl: baseUrl() })
        await loadLibrarySummary(false)
        ctx.setNotice(t('Backup space scan continues in the background.'))
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function cancelLibraryDiscovery() {
    if (!ctx.canUseRuntime()) return
    try {
      await ctx.invoke('receiver_library_discovery_cancel', { baseUrl: baseUrl() })
      await loadLibrarySummary(false)
      ctx.setNotice(t('Backup space scan cancellation requested.'))
    } catch (error) {
      ctx.handleError(error)
    }
  }

  // One page of resources. A page is known by its offset; the cursor that the page before it
  // returned starts it, so deep pages cost the receiver one indexed read.
  async function loadLibraryResources(notify = true, showTask = notify) {
    if (!ctx.canUseRuntime()) {
      const page = previewPage(previewResources, currentFilters(), resourcePageOffset.value)
      resourceRows.value = page.resources
      resourceTotal.value = page.total
      return
    }
    pageGeneration += 1
    const generation = pageGeneration
    const url = baseUrl()
    const offset = resourcePageOffset.value
    await ctx.withOptionalTask(t('Loading backup resources'), showTask, async () => {
      try {
        const page = await ctx.invoke('receiver_library_resources', {
          baseUrl: url, ...currentFilters(), limit: PAGE_SIZE, offset, cursor: cursors.get(offset) ?? null,
        })
        if (generation !== pageGeneration || url !== baseUrl()) return
        const resources = Array.isArray(page?.resources) ? page.resources : []
        resourceRows.value = resources
        resourceTotal.value = count(page?.total)
        resourcePageOffset.value = count(page?.offset ?? offset)
        const next = resourcePageOffset.value + resources.length
        if (typeof page?.next_cursor === 'string' && page.next_cursor !== '' && next < resourceTotal.value) cursors.set(next, page.next_cursor)
        thumbnails.setPageResources(resources)
        thumbnails.pump()
        ctx.clearError()
        if (notify) ctx.setNotice(t('Backup resources loaded from receiver.'))
      } catch (error) {
        if (generation === pageGeneration && url === baseUrl()) ctx.handleError(error)
      }
    })
  }

  function reloadFromFirstPage() {
    resourcePageOffset.value = 0
    cursors = new Map()
    return loadLibraryResources(true)
  }

  function setResourceStatusFilter(status, presence = 'all') {
    selectedResourceStatus.value = status
    selectedResourcePresence.value = presence
    return reloadFromFirstPage()
  }

  function setResourceKindFilter(kind) {
    selectedResourceKind.value = kind
    return reloadFromFirstPage()
  }

  function setResourceSort(sort) {
    selectedResourceSort.value = sort
    return reloadFromFirstPage()
  }

  const applyResourceFilters = () => reloadFromFirstPage()

  function showFailedResources() {
    selectedResourceStatus.value = 'failed'
    selectedResourcePresence.value = 'all'
    selectedResourceKind.value = 'all'
    return reloadFromFirstPage()
  }

  function resetFilters() {
    selectedResourceStatus.value = 'all'
    selectedResourcePresence.value = 'all'
    selectedResourceKind.value = 'all'
    selectedResourceDeviceID.value = 'all'
    resourceSearch.value = ''
  }

  function clearResourceFilters() {
    resetFilters()
    return reloadFromFirstPage()
  }

  function previousResourcePage() {
    if (!canPreviousResourcePage.value) return undefined
    resourcePageOffset.value = Math.max(resourcePageOffset.value - PAGE_SIZE, 0)
    return loadLibraryResources(true)
  }

  function nextResourcePage() {
    if (!canNextResourcePage.value) return undefined
    resourcePageOffset.value += PAGE_SIZE
    return loadLibraryResources(true)
  }

  // Cleanup events reported by the phone.
  async function loadCleanupEvents(notify = true, showTask = notify) {
    if (!ctx.canUseRuntime()) return
    const session = sessionGeneration
    await ctx.withOptionalTask(t('Loading cleanup events'), showTask, async () => {
      try {
        const page = await ctx.invoke('receiver_cleanup_events', { baseUrl: baseUrl(), deviceId: null, limit: CLEANUP_EVENT_PAGE, offset: cleanupEventPageOffset.value })
        if (session !== sessionGeneration) return
        applyCleanupEvents(page)
        ctx.clearError()
        if (notify) ctx.setNotice(t('Cleanup events loaded from receiver.'))
      } catch (error) {
        if (session === sessionGeneration) ctx.handleError(error)
      }
    })
  }

  function applyCleanupEvents(page) {
    const events = (Array.isArray(page?.events) ? page.events : [])
      .map((event) => ({ ...event, resource_summaries: Array.isArray(event?.resource_summaries) ? event.resource_summaries : [] }))
    cleanupEventRows.value = events
    cleanupEventTotal.value = count(page?.total)
    const resources = page?.total_resources
    cleanupEventResourceTotal.value = typeof resources === 'number' && Number.isFinite(resources)
      ? Math.max(0, Math.floor(resources))
      : events.reduce((sum, event) => sum + Math.max(count(event.resource_count), 0), 0)
    cleanupEventTotalBytes.value = count(page?.total_bytes)
    cleanupEventMediaCounts.value = page?.media_resource_counts && typeof page.media_resource_counts === 'object' ? page.media_resource_counts : {}
    cleanupEventsLoaded.value = true
    cleanupEventPageOffset.value = count(page?.offset)
  }

  async function refreshLibrary() {
    await loadLibrarySummary(false)
    await loadLibraryResources(false)
    await loadCleanupEvents(false)
  }

  async function refreshFreeSpace(notify = true) {
    await loadLibrarySummary(notify, notify)
    await loadCleanupEvents(notify, notify)
  }

  // The free-space view's shortcut to the media the phone no longer keeps.
  async function reviewComputerOnlyMedia() {
    if (!ctx.isDesktopAuthorized()) {
      await ctx.reconnectSelectedBackupSpace()
      return
    }
    if (!cleanupEventsLoaded.value) await loadCleanupEvents(false)
    requestedLocalStatus.value = 'desktop-only'
    await setResourceStatusFilter('all', 'removed')
    ctx.selectView('photos', { entryRefresh: false })
    ctx.setNotice(t('Showing media reported as removed from iPhone and retained on this computer.'))
  }

  // Audits.
  function sendAuditCancel(run) {
    if (!run.id) return Promise.resolve()
    return ctx.invoke('receiver_library_audit', { baseUrl: run.baseUrl, limit: PAGE_SIZE, offset: 0, auditId: run.id, cancel: true }).catch(() => {})
  }

  async function auditLibrary() {
    if (!ctx.canUseRuntime()) {
      ctx.setNotice(t(PREVIEW_NOTICE))
      return
    }
    if (isLibraryAuditRunning.value) {
      cancelLibraryAudit()
      return
    }
    const run = { id: null, cancel: false, baseUrl: baseUrl() }
    audit = run
    isLibraryAuditRunning.value = true
    const current = () => audit === run
    const sums = { checked: 0, passed: 0, failed: 0, total: 0 }
    await ctx.withTask(t('Auditing backup resources'), async () => {
      try {
        let offset = 0
        let firstFailure = null
        for (;;) {
          const page = await ctx.invoke('receiver_library_audit', { baseUrl: run.baseUrl, limit: PAGE_SIZE, offset, auditId: run.id, cancel: false })
          run.id = page?.audit_id ?? run.id
          sums.total = count(page?.total)
          sums.checked += count(page?.checked)
          sums.passed += count(page?.passed)
          sums.failed += count(page?.failed)
          firstFailure ??= Array.isArray(page?.failures) ? (page.failures[0] ?? null) : null
          if (current()) latestAuditSummary.value = t('Auditing backup library: {checked} of {total} checked.', sums)
          if (run.cancel) {
            await sendAuditCancel(run)
            ctx.setNotice(t('Backup library audit canceled.'))
            ctx.clearError()
            return
          }
          if (page?.has_more !== true) break
          // A page that does not move the offset on would repeat for ever.
          const next = count(page?.next_offset)
          if (!(next > offset)) {
            await sendAuditCancel(run)
            throw new Error(`library audit did not advance past offset ${offset}`)
          }
          offset = next
          await yieldToEventLoop()
        }
        if (!current()) return
        latestAuditSummary.value = t('Checked {checked}, passed {passed}, failed {failed}.', sums)
        ctx.setNotice(sums.failed > 0 ? t('Library audit completed with failures.') : t('Library audit completed.'))
        if (sums.failed > 0) {
          const detail = firstFailure?.error ? redactError(firstFailure.error) : (firstFailure?.filename ?? '')
          ctx.reportAuditFailure(sums.failed, detail)
        }
        ctx.clearError()
        await loadLibrarySummary(false)
        await loadLibraryResources(false)
      } catch (error) {
        if (run.cancel) {
          if (current()) latestAuditSummary.value = t('Backup library audit canceled after {checked} of {total}.', sums)
          ctx.setNotice(t('Backup library audit canceled.'))
        } else if (current()) ctx.handleError(error)
      } finally {
        if (current()) {
          audit = null
          isLibraryAuditRunning.value = false
        }
      }
    })
  }

  function cancelLibraryAudit() {
    if (!isLibraryAuditRunning.value || !audit) return
    audit.cancel = true
    latestAuditSummary.value = t('Canceling backup library audit…')
    sendAuditCancel(audit)
  }

  const pageResource = (id) => resourceRows.value.find((resource) => resource.resource_id === id) ?? null
  const pageRow = (id) => libraryRows.value.find((row) => row.id === id) ?? null

  async function auditMediaLibraryResource(id) {
    const resource = pageResource(id)
    if (!resource) return
    if (!ctx.canUseRuntime()) {
      ctx.setNotice(t(PREVIEW_NOTICE))
      return
    }
    await ctx.withTask(t('Auditing one resource'), async () => {
      try {
        const answer = await ctx.invoke('receiver_resource_audit', { baseUrl: baseUrl(), uploadId: resource.upload_id, resourceId: resource.resource_id })
        auditedResourceID.value = answer?.resource_id ?? ''
        const detail = answer?.error ? redactError(answer.error) : String(answer?.status ?? '')
        const failed = answer?.cleanup_safe === false || answer?.status !== 'verified'
        const name = t('Backup resource {extension}', { extension: fileExtension(answer?.filename) })
        latestAuditSummary.value = failed
          ? t('Resource audit result: {resource}, {detail}', { resource: name, detail })
          : t('Resource audit verified: {resource}', { resource: name })
        ctx.setNotice(t('Resource audit completed.'))
        if (failed) ctx.reportAuditFailure(1, detail)
        ctx.clearError()
        await loadLibrarySummary(false)
        await loadLibraryResources(false)
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  const auditResource = auditMediaLibraryResource

  // Evidence and opening, by the id of a resource of the current page.
  function copyMediaLibraryResourceEvidence(id) {
    const resource = pageResource(id)
    const row = pageRow(id)
    if (!resource || !row) return undefined
    if (!resourcePath(resource)) {
      ctx.setNotice(t('This resource does not have a finalized backup path yet.'))
      return undefined
    }
    const summary = t('Evidence summary: {resource}; status {status}; size {size}; device {device}; {path}; {hash}.', {
      resource: t('{type} backup resource {extension}', { type: row.typeLabel, extension: row.fileFormat }),
      status: resourceStatusLabel(resource.status, t),
      size: formatBytes(resource.size, ctx.language.value),
      device: sourceDeviceLabel(resource, t),
      path: t('Local path available'),
      hash: row.canCopyChecksum ? t('Hash stored for verification') : t('Hash not available'),
    })
    return ctx.copyText('Backup evidence summary', summary)
  }

  function copyMediaLibraryResourcePath(id) {
    const resource = pageResource(id)
    if (!resource) return undefined
    if (!resourcePath(resource)) {
      ctx.setNotice(t('This resource does not have a finalized backup path yet.'))
      return undefined
    }
    return ctx.copyText('Resource path', displayPath(resource.final_path, ctx.selectedSpace()?.path, t))
  }

  function copyMediaLibraryResourceChecksum(id) {
    const resource = pageResource(id)
    if (!resource) return undefined
    const checksum = String(resource.sha256 ?? '').trim()
    if (!checksum) {
      ctx.setNotice(t('This resource does not have a SHA-256 checksum yet.'))
      return undefined
    }
    return ctx.copyText('SHA-256 checksum', checksum)
  }

  function openResource(id, folder) {
    const resource = pageResource(id)
    if (!resource) return undefined
    const path = resourcePath(resource)
    if (!path) {
      ctx.setNotice(t('This resource does not have a finalized backup path yet.'))
      return undefined
    }
    const context = { resourceName: resource.filename, resourcePath: displayPath(path, ctx.selectedSpace()?.path, t) }
    return folder ? ctx.openPath('resource folder', path, true, context) : ctx.openPath('original media file', path, false, context)
  }

  const openMediaLibraryResource = (id) => openResource(id, true)
  const openMediaLibraryResourceFile = (id) => openResource(id, false)

  async function exportDiagnostics() {
    if (!ctx.canUseRuntime()) {
      ctx.setNotice(t(PREVIEW_NOTICE))
      return
    }
    await ctx.withTask(t('Exporting diagnostics'), async () => {
      try {
        const filters = currentFilters()
        const result = await ctx.invoke('receiver_export_diagnostics', {
          baseUrl: baseUrl(), status: filters.status, devicePresence: filters.devicePresence, resourceKind: filters.resourceKind,
          sort: filters.sort, deviceId: filters.deviceId, query: filters.query, limit: PAGE_SIZE, offset: resourcePageOffset.value,
        })
        latestDiagnosticPath.value = result?.path ?? ''
        ctx.setNotice(t('Diagnostics exported: {count} resource(s). Open it from diagnostic actions; copied summaries stay share-safe.', { count: count(result?.resource_count) }))
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  // Session.
  function clearCleanupEvents() {
    cleanupEventRows.value = []
    cleanupEventTotal.value = 0
    cleanupEventResourceTotal.value = 0
    cleanupEventTotalBytes.value = 0
    cleanupEventMediaCounts.value = {}
    cleanupEventsLoaded.value = false
    cleanupEventPageOffset.value = 0
  }

  function clearMediaLibrarySession() {
    pageGeneration += 1
    sessionGeneration += 1
    librarySummary.value = null
    resourceRows.value = []
    resourceTotal.value = 0
    resourcePageOffset.value = 0
    cursors = new Map()
    resetFilters()
    selectedResourceSort.value = 'date'
    thumbnails.setPageResources([])
    thumbnails.resetThumbnails()
    clearCleanupEvents()
    latestAuditSummary.value = ''
    if (audit) audit.cancel = true // a running audit ends as canceled at its next page
    audit = null
    isLibraryAuditRunning.value = false
    auditedResourceID.value = ''
    stopDiscoveryPoll()
  }

  function disposeMediaLibrary() {
    stopDiscoveryPoll()
    pageGeneration += 1
    thumbnails.resetThumbnails()
  }

  // The browser preview's sample library.
  function loadPreviewLibrary(sample) {
    clearMediaLibrarySession()
    previewResources = []
    if (!sample) return
    librarySummary.value = sample.summary ?? null
    previewResources = Array.isArray(sample.resources) ? sample.resources : []
    thumbnails.setPreviewFailures(previewResources.filter((resource) => resource.thumbnail_unavailable)
      .map((resource) => [resource.resource_id, t(resource.thumbnail_unavailable)]))
    applyCleanupEvents({ events: sample.cleanupEvents ?? [], total: sample.cleanupEvents?.length ?? 0 })
    if (sample.summary) {
      Object.assign(ctx.snapshot, {
        verifiedResources: count(sample.summary.verified_resources),
        verifiedBytes: count(sample.summary.verified_bytes),
        lastUploadAt: sample.summary.latest_upload_at ?? '',
        statusSource: 'live',
      })
    }
    resourcePageOffset.value = 0
    loadLibraryResources(false)
  }

  return {
    librarySummary, selectedResourceStatus, selectedResourcePresence, selectedResourceKind, selectedResourceSort, resourceSearch,
    selectedResourceDeviceID, requestedLocalStatus, resourceRows, resourceTotal, resourcePageOffset, canPreviousResourcePage,
    canNextResourcePage, latestAuditSummary, isLibraryAuditRunning, auditedResourceID, latestDiagnosticPath, libraryRows,
    cleanupEventRows, cleanupEventTotal, cleanupEventResourceTotal, cleanupEventTotalBytes, cleanupEventMediaCounts,
    cleanupEventsLoaded, cleanupEventPageOffset,
    loadLibrarySummary, refreshLibraryDiscovery, cancelLibraryDiscovery, loadLibraryResources, loadCleanupEvents, refreshLibrary,
    refreshFreeSpace, reviewComputerOnlyMedia,
    setResourceStatusFilter, setResourceKindFilter, setResourceSort, applyResourceFilters, showFailedResources, clearResourceFilters,
    previousResourcePage, nextResourcePage, auditLibrary, cancelLibraryAudit, auditResource, auditMediaLibraryResource,
    copyMediaLibraryResourceEvidence, copyMediaLibraryResourcePath, copyMediaLibraryResourceChecksum, openMediaLibraryResource,
    openMediaLibraryResourceFile, resourcePath, resourceThumbnail: thumbnails.resourceThumbnail,
    setVisibleResourceThumbnails: thumbnails.setVisibleResourceThumbnails, loadMediaLibraryPhotoPreview: thumbnails.loadMediaLibraryPhotoPreview,
    exportDiagnostics, clearMediaLibrarySession, disposeMediaLibrary, loadPreviewLibrary,
  }
}
