// The figures of the free-space view: how much of the phone is used, how much of it is verified
// on this computer and so reviewable for release, and what would remain. Missing phone or
// volume figures are null, never 0, so the view can say it is waiting for them.

const finite = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null)
const atLeastZero = (value) => Math.max(value, 0)

// The share of a part in a whole, in whole percent from 0 to 100.
export function percentOf(part, whole) {
  if (!(part > 0) || !(whole > 0)) return 0
  return Math.min(100, Math.max(0, Math.round((part / whole) * 100)))
}

// inputs: status (local status of the space), summary (library summary or null), appVerifiedBytes,
// appVerifiedCount, resourceTotal, cleanupEventsLoaded, cleanupEventResourceTotal
export function freeSpaceFigures(inputs) {
  const status = inputs.status ?? {}
  const summary = inputs.summary ?? null
  const fromSummary = (key) => finite(summary?.[key])
  const info = status.device_info ?? {}

  const capacityReading = finite(info.storage_capacity_bytes)
  const capacity = capacityReading !== null && capacityReading > 0 ? capacityReading : null
  const availableReading = finite(info.storage_available_bytes)
  const available = capacity !== null && availableReading !== null && availableReading >= 0 ? Math.min(availableReading, capacity) : null
  const used = capacity !== null && available !== null ? atLeastZero(capacity - available) : null
  const verifiedOnPhoneBytes = fromSummary('verified_on_device_bytes') ?? 0
  const verifiedOnPhoneCount = fromSummary('verified_on_device_resources') ?? 0
  const releasable = used === null ? verifiedOnPhoneBytes : Math.min(verifiedOnPhoneBytes, used)
  const usedAfter = used === null ? null : atLeastZero(used - releasable)

  const bytesFallback = Math.max(finite(status.verified_bytes) ?? 0, finite(inputs.appVerifiedBytes) ?? 0)
  const backupTotal = fromSummary('total_bytes') ?? bytesFallback
  const verifiedBytes = fromSummary('verified_bytes') ?? bytesFallback
  const volume = finite(status.backup_volume_capacity_bytes)
  const resources = fromSummary('total_resources') ?? Math.max(finite(inputs.resourceTotal) ?? 0, finite(status.resource_count) ?? 0)
  const verifiedResources = fromSummary('verified_resources')
    ?? Math.max(finite(inputs.appVerifiedCount) ?? 0, finite(status.verified_resource_count) ?? 0)

  const removed = finite(summary?.device_presence_counts?.removed)
  const computerOnly = removed ?? (inputs.cleanupEventsLoaded ? finite(inputs.cleanupEventResourceTotal) ?? 0 : null)
  const counts = summary?.resource_counts ?? {}
  const phoneOnly = ['pending', 'uploading', 'failed'].reduce((sum, key) => sum + (finite(counts[key]) ?? 0), 0)

  const bars = capacity === null || used === null || usedAfter === null ? null : {
    before: [
      { id: 'kept', value: atLeastZero(used - Math.min(releasable, used)) },
      { id: 'releasable', value: Math.min(releasable, used) },
      { id: 'free', value: atLeastZero(capacity - used) },
    ],
    after: [
      { id: 'retained', value: usedAfter },
      { id: 'free-after', value: atLeastZero(capacity - usedAfter) },
    ],
  }
  const share = (value) => Math.max(0, (value / capacity) * 100)
  if (bars) for (const segment of [...bars.before, ...bars.after]) segment.percent = share(segment.value)

  return {
    capacity, available, used, releasable, usedAfter, verifiedOnPhoneBytes, verifiedOnPhoneCount,
    backupTotal, verifiedBytes, volumeCapacity: volume !== null && volume > 0 ? volume : null,
    resources, verifiedResources, verifiedPercent: resources === 0 ? 0 : percentOf(verifiedResources, resources),
    computerOnly, phoneOnly,
    usedPercent: used === null ? null : percentOf(used, capacity),
    usedAfterPercent: usedAfter === null ? null : percentOf(usedAfter, capacity),
    verifiedShare: percentOf(verifiedBytes, backupTotal),
    bars,
  }
}
