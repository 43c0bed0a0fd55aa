// The thumbnail queue and cache of the library: only the rows in view ask, at most three at a
// time, and the last 64 answers (failures too) are kept, so a failing file is not asked again.
import { ref } from 'vue'
import { isPhotoResource, isVideoResource, resourcePath } from './libraryRows.js'

export const THUMBNAILS_IN_FLIGHT = 3
export const THUMBNAILS_CACHED = 64

const UNCHANGED = 'Kestrova could not create a preview. The original file is unchanged.'
const FAILURE_TEXTS = [
  [['not supported by the bundled decoder', 'fallback is unavailable'], 'This computer cannot preview this file format. The original file is safe and can still be opened.'],
  [['not available on this computer', 'does not have a finalized backup path'], 'The original file is not available at its recorded backup location.'],
]

// The English text shown for a thumbnail's `reason`.
export function thumbnailFailureText(reason) {
  const value = typeof reason === 'string' ? reason : ''
  return FAILURE_TEXTS.find(([fragments]) => fragments.some((fragment) => value.includes(fragment)))?.[1] ?? UNCHANGED
}

export function isThumbnailCandidate(resource) {
  return resource?.status === 'verified' && resourcePath(resource) !== '' && (isPhotoResource(resource) || isVideoResource(resource))
}

export function thumbnailKey(resource) {
  return JSON.stringify([resource.resource_id, resource.final_path, resource.sha256, resource.size, resource.status])
}

// ctx: canUseRuntime, invoke, translate
export function useLibraryThumbnails(ctx) {
  const revision = ref(0) // read by resourceThumbnail so views follow cache changes
  let candidates = new Map()
  const cache = new Map()
  let visible = []
  const inFlight = new Set()
  let generation = 0
  const previewFailures = new Map()

  const request = (candidate, expanded) => ctx.invoke('receiver_resource_thumbnail', {
    resourceId: candidate.resource.resource_id,
    finalPath: resourcePath(candidate.resource),
    mediaType: candidate.resource.media_type,
    expanded,
  })

  function setPageResources(resources) {
    candidates = new Map((resources ?? []).filter(isThumbnailCandidate)
      .map((resource) => [resource.resource_id, { resource, key: thumbnailKey(resource) }]))
    revision.value += 1
  }

  function evict() {
    if (cache.size <= THUMBNAILS_CACHED) return
    const onPage = new Set([...candidates.values()].map((candidate) => candidate.key))
    const stale = [...cache.keys()].find((key) => !onPage.has(key))
    if (stale !== undefined) cache.delete(stale)
  }

  function pump() {
    if (!ctx.canUseRuntime() || inFlight.size >= THUMBNAILS_IN_FLIGHT) return
    const current = generation
    for (const id of visible) {
      if (inFlight.size >= THUMBNAILS_IN_FLIGHT) break
      const candidate = candidates.get(id)
      if (!candidate || cache.has(candidate.key)) continue
      const mark = `${current}:${candidate.key}`
      if (inFlight.has(mark)) continue
      inFlight.add(mark)
      request(candidate, false)
        .catch(() => null)
        .then((answer) => {
          if (current === generation) {
            cache.set(candidate.key, { resource_id: id, data_url: answer?.data_url ?? null, reason: answer?.reason ?? null })
            evict()
            revision.value += 1
          }
          inFlight.delete(mark)
          pump()
        })
    }
  }

  function setVisibleResourceThumbnails(ids) {
    visible = Array.isArray(ids) ? [...ids] : []
    pump()
  }

  function resourceThumbnail(id) {
    void revision.value
    if (!ctx.canUseRuntime()) return { url: '', failure: previewFailures.get(id) ?? '' }
    const candidate = candidates.get(id)
    const result = candidate ? cache.get(candidate.key) : undefined
    if (!result) return { url: '', failure: '' }
    if (result.data_url) return { url: result.data_url, failure: '' }
    return { url: '', failure: ctx.translate(thumbnailFailureText(result.reason)) }
  }

  // The larger photo of the expanded preview; never cached, dropped after a reset.
  async function loadMediaLibraryPhotoPreview(id) {
    const candidate = candidates.get(id)
    if (!ctx.canUseRuntime() || !candidate || isVideoResource(candidate.resource)) return ''
    const current = generation
    try {
      const answer = await request(candidate, true)
      return current === generation ? (answer?.data_url ?? '') : ''
    } catch {
      return ''
    }
  }

  function resetThumbnails() {
    generation += 1
    visible = []
    cache.clear()
    previewFailures.clear()
    revision.value += 1
  }

  function setPreviewFailures(entries) {
    previewFailures.clear()
    for (const [id, failure] of entries) previewFailures.set(id, failure)
    revision.value += 1
  }

  return {
    setPageResources, pump, setVisibleResourceThumbnails, resourceThumbnail, loadMediaLibraryPhotoPreview,
    resetThumbnails, setPreviewFailures,
    // For tests: what is cached and in flight.
    inspect: () => ({ cached: [...cache.keys()], inFlight: inFlight.size, generation }),
  }
}
