import { describe, expect, it } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { useLibraryThumbnails, thumbnailFailureText } from '../src/app/useLibraryThumbnails.js'
import { buildLibraryResources, fakeLibraryCommands } from './support/fakeLibrary.js'
import recordedPage from './fixtures/library/resources-page-2.json'
import { thumbnails as THUMBNAILS } from './fixtures/library/thumbnails.json'
import catalogue from '../src/i18n/catalogue.json'

const ROOT = '/home/alex/Pictures/Kestrova Family'
const verified = (count) => buildLibraryResources(recordedPage.resources[0], count, ROOT).map((r) => ({ ...r, status: 'verified', final_path: `${ROOT}/${r.filename}` }))

function setup(options = {}) {
  const fake = fakeLibraryCommands([], { thumbnails: THUMBNAILS, hold: true, ...options })
  const calls = []
  const ctx = {
    canUseRuntime: () => true,
    translate: (key) => key,
    invoke: (cmd, args) => {
      calls.push(args)
      if (options.reject?.includes(args.resourceId)) return Promise.reject('receiver request failed: boom')
      return fake.handlers[cmd](args)
    },
  }
  return { thumbs: useLibraryThumbnails(ctx), queue: fake.thumbnailQueue, calls }
}

async function settle(queue, count = Infinity) {
  queue.release(count)
  await flushPromises()
}

async function drain(queue) {
  while (queue.held.length > 0) await settle(queue)
}

describe('thumbnail queue', () => {
  it('asks for the visible rows in order, three at a time, each answer starting the next', async () => {
    const { thumbs, queue, calls } = setup()
    const page = verified(5)
    thumbs.setPageResources(page)
    thumbs.setVisibleResourceThumbnails(['res-1004', ...page.map((r) => r.resource_id)])
    expect(calls.map((c) => c.resourceId)).toEqual(['res-1004', 'res-1000', 'res-1001'])
    expect(calls[0]).toEqual({ resourceId: 'res-1004', finalPath: `${ROOT}/IMG_1004.MP4`, mediaType: 'video/mp4', expanded: false })
    await settle(queue, 1)
    expect(calls.map((c) => c.resourceId)).toEqual(['res-1004', 'res-1000', 'res-1001', 'res-1002'])
    await settle(queue)
    await settle(queue)
    expect(calls).toHaveLength(5)
    expect(queue.peak).toBe(3)
    expect(thumbs.resourceThumbnail('res-1002')).toEqual({ url: expect.stringMatching(/^data:image\/jpeg;base64,/), failure: '' })
    // Cached: visible again, nothing is asked.
    thumbs.setVisibleResourceThumbnails(page.map((r) => r.resource_id))
    expect(calls).toHaveLength(5)
  })

  it('skips rows that are no candidates and asks again when the checksum changes', async () => {
    const { thumbs, queue, calls } = setup()
    const [photo, pending, other] = verified(3)
    thumbs.setPageResources([photo, { ...pending, status: 'pending' }, { ...other, filename: 'notes.pdf', media_type: 'application/pdf', resource_type: 'file' }])
    thumbs.setVisibleResourceThumbnails([photo.resource_id, pending.resource_id, other.resource_id, 'not-on-page'])
    await settle(queue)
    expect(calls.map((c) => c.resourceId)).toEqual([photo.resource_id])
    thumbs.setPageResources([{ ...photo, sha256: 'f'.repeat(64) }])
    thumbs.setVisibleResourceThumbnails([photo.resource_id])
    expect(calls).toHaveLength(2)
  })

  it('keeps 64 answers, evicting the oldest that is not on the page', async () => {
    const { thumbs, queue } = setup()
    const first = verified(64)
    thumbs.setPageResources(first)
    thumbs.setVisibleResourceThumbnails(first.map((r) => r.resource_id))
    await drain(queue)
    expect(thumbs.inspect().cached).toHaveLength(64)
    // A new page: its first answer pushes out the oldest key of the old page.
    const next = buildLibraryResources(recordedPage.resources[0], 70, ROOT).slice(64).map((r) => ({ ...r, status: 'verified', final_path: `${ROOT}/${r.filename}` }))
    thumbs.setPageResources([...first.slice(0, 10), ...next])
    thumbs.setVisibleResourceThumbnails([next[0].resource_id])
    await drain(queue)
    const cached = thumbs.inspect().cached
    expect(cached).toHaveLength(64)
    expect(cached.some((key) => key.includes(`"${first[10].resource_id}"`))).toBe(false)
    expect(cached.some((key) => key.includes(`"${first[0].resource_id}"`))).toBe(true)
    expect(queue.peak).toBe(3)

    // Every cached key on the page: nothing leaves, the cache holds 65 for a moment.
    const { thumbs: full, queue: fullQueue } = setup()
    const page = verified(65)
    full.setPageResources(page)
    full.setVisibleResourceThumbnails(page.map((r) => r.resource_id))
    await drain(fullQueue)
    expect(full.inspect().cached).toHaveLength(65)
  })

  it('drops answers of a reset and asks again under the new generation', async () => {
    const { thumbs, queue, calls } = setup()
    const page = verified(2)
    thumbs.setPageResources(page)
    thumbs.setVisibleResourceThumbnails(page.map((r) => r.resource_id))
    thumbs.resetThumbnails()
    await settle(queue)
    expect(thumbs.resourceThumbnail(page[0].resource_id).url).toBe('')
    thumbs.setVisibleResourceThumbnails(page.map((r) => r.resource_id))
    expect(calls).toHaveLength(4)
    await settle(queue)
    expect(thumbs.resourceThumbnail(page[0].resource_id).url).toMatch(/^data:image\/jpeg;base64,/)
  })

  it('shows why a thumbnail is missing and does not ask again for a failure', async () => {
    const page = verified(6)
    const ids = page.map((r) => r.resource_id)
    const { thumbs, queue, calls } = setup({
      reasons: {
        [ids[0]]: 'resource does not have a finalized backup path',
        [ids[1]]: 'thumbnail format is not supported by the bundled decoder: unknown format',
        [ids[2]]: 'resource file is not available on this computer',
        [ids[3]]: 'Linux could not decode this media thumbnail',
        [ids[4]]: '',
      },
      reject: [ids[5]],
    })
    thumbs.setPageResources(page)
    thumbs.setVisibleResourceThumbnails(ids)
    for (let i = 0; i < 3; i += 1) await settle(queue)
    expect(ids.map((id) => thumbs.resourceThumbnail(id))).toEqual([
      { url: '', failure: 'The original file is not available at its recorded backup location.' },
      { url: '', failure: 'This computer cannot preview this file format. The original file is safe and can still be opened.' },
      { url: '', failure: 'The original file is not available at its recorded backup location.' },
      { url: '', failure: 'Kestrova could not create a preview. The original file is unchanged.' },
      { url: '', failure: 'Kestrova could not create a preview. The original file is unchanged.' },
      { url: '', failure: 'Kestrova could not create a preview. The original file is unchanged.' },
    ])
    thumbs.setVisibleResourceThumbnails(ids)
    expect(calls).toHaveLength(6)
    expect(thumbnailFailureText(null)).toBe('Kestrova could not create a preview. The original file is unchanged.')
    const keys = new Set(catalogue.map((row) => row.en))
    expect(ids.map((id) => thumbs.resourceThumbnail(id).failure).filter((text) => !keys.has(text))).toEqual([])
  })

  it('loads the larger photo for the expanded preview only, never for a video', async () => {
    const { thumbs, queue, calls } = setup({ expanded: 'data:image/jpeg;base64,EXPANDED' })
    const [photo, , , , video] = verified(5)
    thumbs.setPageResources([photo, video])
    expect(await thumbs.loadMediaLibraryPhotoPreview(video.resource_id)).toBe('')
    const loading = thumbs.loadMediaLibraryPhotoPreview(photo.resource_id)
    await settle(queue)
    expect(await loading).toBe('data:image/jpeg;base64,EXPANDED')
    expect(calls.at(-1)).toMatchObject({ resourceId: photo.resource_id, expanded: true })
    const dropped = thumbs.loadMediaLibraryPhotoPreview(photo.resource_id)
    thumbs.resetThumbnails()
    await settle(queue)
    expect(await dropped).toBe('')
  })
})
