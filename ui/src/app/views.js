// The six views, which of them are offered for the selected space, and the presentation state
// that the style sheets key on.
const VIEWS = [
  { id: 'overview', label: 'Overview', icon: 'folder-open', offered: () => true },
  { id: 'progress', label: 'Progress', icon: 'activity', offered: ({ space, paired }) => Boolean(space) && paired },
  { id: 'photos', label: 'Photos and videos', icon: 'images', offered: ({ paired, status }) => paired || (status?.verified_resource_count ?? 0) > 0 },
  { id: 'freeSpace', label: 'Free Space', icon: 'hard-drive-download', offered: ({ paired }) => paired },
  { id: 'logs', label: 'Logs', icon: 'file-text', offered: ({ paired }) => paired },
  { id: 'settings', label: 'Settings', icon: 'settings', offered: () => true },
]

const DETAILS = {
  overview: () => 'Device, connection, and backup status',
  progress: () => 'Live transfer status and recent queue',
  photos: (paired) => (paired ? 'Compare media on iPhone and computer' : 'Open the backup library'),
  freeSpace: () => 'Release iPhone space and plan restores',
  logs: () => 'Connection checks and activity logs',
  settings: () => 'Language, transfer, storage, and diagnostics',
}

export const VIEW_IDS = VIEWS.map((view) => view.id)

export function viewIcon(id) {
  return VIEWS.find((view) => view.id === id)?.icon ?? 'folder-open'
}

// The offered views in their fixed order, with English label and detail keys.
export function offeredViews(space, status) {
  const paired = Boolean(space) && (status?.device_count ?? 0) > 0
  return VIEWS.filter((view) => view.offered({ space, status, paired }))
    .map((view) => ({ id: view.id, label: view.label, detail: DETAILS[view.id](paired), icon: view.icon }))
}

export function presentationStateFor(spaceCount, space, status) {
  if (spaceCount === 0) return 'no-backup-spaces'
  if (!space) return 'space-not-selected'
  if (!status) return 'loading-space'
  if (!status.receiver_running) return 'receiver-unavailable'
  if (!status.device_connected) {
    const paired = (status.device_count ?? 0) > 0 || Boolean(String(status.device_id ?? '').trim())
    return paired ? 'paired-offline' : 'waiting-for-device'
  }
  const failed = Math.max(status.active_upload_failed_resource_count ?? 0, status.failed_resource_count ?? 0)
  if (failed > 0) return 'needs-recovery'
  const active = status.active_upload_uploading_resource_count ?? status.uploading_resource_count ?? 0
  return active > 0 ? 'transferring' : 'connected'
}

// "01", "02", …; "--" for a space that is not in the list.
export function backupSpaceNumber(spaces, space) {
  const index = space ? spaces.findIndex((entry) => entry.id === space.id) : -1
  return index < 0 ? '--' : String(index + 1).padStart(2, '0')
}

export function locationLabel(path, translate = (key) => key) {
  const parts = String(path ?? '').trim().split(/[/\\]/).filter((part) => part !== '')
  if (parts.length === 0) return translate('No folder selected')
  return parts.slice(-2).join('/')
}
