// A receiver's library behind the desktop's commands, for the unit and browser tests: the
// listing with the receiver's filters, orders and keyset cursors, the audit sessions, and
// thumbnails that count how many requests are in flight. Both functions are self-contained so
// the browser tests can inject their source as it is.

// `count` listing rows in the shape of a recorded one: photos, videos and a Live Photo, a few
// failed, pending and uploading, some removed from the phone, captured a day apart.
export function buildLibraryResources(template, count, root) {
  const kinds = [['IMG_{n}.JPG', 'image/jpeg', 'photo'], ['IMG_{n}.HEIC', 'image/heic', 'photo'], ['IMG_{n}.MOV', 'video/quicktime', 'video'],
    ['IMG_{n}.PNG', 'image/png', 'photo'], ['IMG_{n}.MP4', 'video/mp4', 'video'], ['IMG_{n}~live.HEIC', 'image/heic', 'live_photo']]
  const day = 86400000
  return Array.from({ length: count }, (_, i) => {
    const n = String(1000 + i)
    const [name, mediaType, resourceType] = kinds[i % kinds.length]
    const status = i % 17 === 5 ? 'failed' : i % 23 === 7 ? 'pending' : i % 29 === 11 ? 'uploading' : 'verified'
    const filename = name.replace('{n}', n)
    const captured = new Date(Date.UTC(2024, 4, 1) + (count - i) * day + i * 1000).toISOString().replace('.000Z', 'Z')
    const size = 1_000_000 + ((i * 7919) % 90) * 250_000
    return {
      ...template,
      resource_id: `res-${n}`, asset_id: `asset-${n}`, filename, media_type: mediaType, resource_type: resourceType, status, size,
      received_bytes: status === 'verified' ? size : status === 'pending' ? 0 : Math.round(size / 2),
      sha256: (n.repeat(16)).slice(0, 64), captured_at: captured, updated_at: captured,
      final_path: status === 'verified' ? `${root}/${captured.slice(0, 4)}/${captured.slice(5, 7)}/${filename}` : null,
      device_presence: i % 5 === 3 ? 'removed' : 'present', error: status === 'failed' ? 'sha256 mismatch' : null,
    }
  })
}

// Command handlers over `resources`. options: summary, cleanupEvents, auditPageSize,
// thumbnails (data URLs), reasons (resource id → reason), thumbnailDelay (ms), hold (true: every
// thumbnail answer waits until released through the returned `thumbnailQueue`).
export function fakeLibraryCommands(resources, options = {}) {
  const encode = (value) => btoa(unescape(encodeURIComponent(JSON.stringify(value)))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
  const decode = (text) => JSON.parse(decodeURIComponent(escape(atob(text.replace(/-/g, '+').replace(/_/g, '/')))))
  const kind = (r) => (/video/i.test(r.media_type) ? 'video' : /image|photo/i.test(r.media_type) ? 'photo' : 'other')
  const stored = (r) => typeof r.final_path === 'string' && r.final_path !== ''
  const removed = (r) => r.device_presence === 'removed'
  const legacy = (r) => r.upload_id === 'legacy-import'
  const captured = (r) => r.captured_at || r.updated_at
  const orders = {
    size: [(r) => r.size, (r) => r.updated_at],
    received: [(r) => r.updated_at],
    date: [captured, (r) => r.updated_at],
  }
  const compare = (sort) => (a, b) => {
    for (const key of orders[sort] ?? orders.date) {
      if (key(a) !== key(b)) return key(a) < key(b) ? 1 : -1
    }
    return a.resource_id < b.resource_id ? -1 : a.resource_id > b.resource_id ? 1 : 0
  }
  const cursorOf = (sort, r) => encode({
    sort, primary: String(sort === 'size' ? r.size : sort === 'received' ? r.updated_at : captured(r)), secondary: sort === 'received' ? '' : r.updated_at, resource_id: r.resource_id,
  })

  function listing(args) {
    const sort = args.sort ?? 'date'
    const query = (args.query ?? '').trim().toLowerCase()
    const matches = resources.filter((r) => {
      if (args.status && r.status !== args.status) return false
      if (args.devicePresence === 'computer_only' && !(r.status === 'verified' && stored(r) && (removed(r) || legacy(r)))) return false
      if (args.devicePresence === 'present' && (removed(r) || legacy(r))) return false
      if (args.devicePresence === 'removed' && (!removed(r) || legacy(r))) return false
      if (args.resourceKind && kind(r) !== args.resourceKind) return false
      if (args.deviceId && r.device_id !== args.deviceId && r.device_id !== 'legacy-import') return false
      if (query && ![r.filename, r.final_path, r.sha256, r.asset_id, r.upload_id, r.resource_id].some((v) => String(v ?? '').toLowerCase().includes(query))) return false
      return true
    }).sort(compare(sort))
    const limit = Math.min(Math.max(args.limit ?? 50, 1), 200)
    const offset = args.offset ?? 0
    let start = offset
    if (args.cursor) {
      const cursor = decode(args.cursor)
      if (cursor.sort === sort) start = matches.findIndex((r) => r.resource_id === cursor.resource_id) + 1
    }
    const page = matches.slice(start, start + limit)
    return { limit, next_cursor: page.length > 0 ? cursorOf(sort, page[page.length - 1]) : null, offset, resources: page, total: matches.length }
  }

  // Library audit sessions over the stored resources, in pages.
  const sessions = new Map()
  let auditSequence = 0
  function audit(args) {
    if (args.cancel) return { audit_id: args.auditId, cancelled: sessions.delete(args.auditId) }
    let id = args.auditId
    if (!id) {
      auditSequence += 1
      id = `audit-${auditSequence}`
      sessions.set(id, resources.filter(stored).map((r) => r.resource_id).sort())
    }
    const ids = sessions.get(id)
    if (!ids) throw 'receiver request failed: library audit session not found'
    const limit = Math.min(Math.max(args.limit ?? 50, 1), 200)
    const slice = ids.slice(args.offset, args.offset + limit)
    const failures = slice.map((rid) => resources.find((r) => r.resource_id === rid)).filter((r) => r && (options.auditFailures ?? []).includes(r.resource_id))
      .map((r) => ({ resource_id: r.resource_id, filename: r.filename, status: 'failed', cleanup_safe: false, error: 'resource audit failed' }))
    const next = args.offset + slice.length
    if (next >= ids.length) sessions.delete(id)
    return {
      audit_id: id, checked: slice.length, failed: failures.length, failures, has_more: next < ids.length, limit, next_offset: next,
      offset: args.offset, passed: slice.length - failures.length, total: ids.length,
    }
  }

  // Thumbnails: answers after a delay, or held until released, and the peak of requests in flight.
  const thumbnailQueue = { inFlight: 0, peak: 0, requests: [], held: [] }
  thumbnailQueue.release = (count = Infinity) => {
    for (const answer of thumbnailQueue.held.splice(0, count)) answer()
  }
  function thumbnail(args) {
    thumbnailQueue.inFlight += 1
    thumbnailQueue.peak = Math.max(thumbnailQueue.peak, thumbnailQueue.inFlight)
    thumbnailQueue.requests.push({ id: args.resourceId, expanded: args.expanded })
    const index = [...String(args.resourceId)].reduce((sum, c) => sum + c.charCodeAt(0), 0)
    const thumbnails = options.thumbnails ?? []
    const reason = (options.reasons ?? {})[args.resourceId]
    const answer = reason !== undefined
      ? { resource_id: args.resourceId, data_url: null, reason }
      : { resource_id: args.resourceId, data_url: args.expanded && options.expanded ? options.expanded : thumbnails[index % Math.max(thumbnails.length, 1)] ?? null, reason: null }
    return new Promise((resolve) => {
      const settle = () => {
        thumbnailQueue.inFlight -= 1
        resolve(answer)
      }
      if (options.hold) thumbnailQueue.held.push(settle)
      else setTimeout(settle, options.thumbnailDelay ?? 0)
    })
  }

  return {
    thumbnailQueue,
    handlers: {
      receiver_library_summary: () => options.summary,
      receiver_library_resources: listing,
      receiver_cleanup_events: () => options.cleanupEvents ?? { events: [], total: 0, total_resources: 0, total_bytes: 0, media_resource_counts: {}, offset: 0 },
      receiver_library_audit: audit,
      receiver_resource_thumbnail: thumbnail,
      receiver_library_discovery_refresh: () => ({}),
      receiver_library_discovery_cancel: () => ({}),
    },
  }
}
