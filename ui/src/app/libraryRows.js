// One stored resource as the library shows it: the media tests, its labels and the row of the
// resource panel. Everything here is a pure reading of the receiver's listing row.
import { formatBytes } from '../i18n/formatters.js'
import { redactError } from './errors.js'
import { deviceKindLabel, shortIdentifier } from './deviceLabels.js'

const text = (value) => (typeof value === 'string' ? value : '')
const blank = (value) => text(value).trim() === ''

function mediaText(resource) {
  return [resource?.media_type, resource?.resource_type, resource?.filename].map((value) => text(value).toLowerCase()).join(' ')
}

export function isPhotoResource(resource) {
  const media = mediaText(resource)
  return media.includes('photo') || media.includes('image') || /\.(heic|heif|jpg|jpeg|png|dng|raw)$/i.test(text(resource?.filename))
}

export function isVideoResource(resource) {
  return mediaText(resource).includes('video') || /\.(mov|mp4|m4v)$/i.test(text(resource?.filename))
}

// "live", "photo", "video" or "other".
export function mediaTone(resource) {
  if (mediaText(resource).includes('live') || text(resource?.filename).toLowerCase().includes('~live')) return 'live'
  if (isPhotoResource(resource)) return 'photo'
  if (isVideoResource(resource)) return 'video'
  return 'other'
}

function typeLabel(tone, translate) {
  if (tone === 'live') return translate('Live Photo')
  if (tone === 'photo') return translate('Photo')
  if (tone === 'video') return translate('Video')
  return translate('Other')
}

export function resourcePath(resource) {
  return text(resource?.final_path).trim()
}

// A verified resource with a finalized file in the backup folder.
export function isStoredCopy(resource) {
  return resource?.status === 'verified' && resourcePath(resource) !== ''
}

const otherStatus = (status, translate) => text(status).trim() || translate('Unknown')

export function resourceStatusLabel(status, translate) {
  if (status === 'verified') return translate('Safely backed up')
  if (status === 'uploading') return translate('Backing up')
  if (status === 'pending') return translate('Waiting to back up')
  if (status === 'failed') return translate('Needs attention')
  return otherStatus(status, translate)
}

function statusLabel(status, translate) {
  if (status === 'verified') return translate('Verified')
  if (status === 'uploading') return translate('Uploading')
  if (status === 'pending') return translate('Pending')
  if (status === 'failed') return translate('Failed')
  return otherStatus(status, translate)
}

function statusDetail(status, translate) {
  if (status === 'verified') return translate('Verified on this computer')
  if (status === 'uploading') return translate('Transfer is in progress')
  if (status === 'pending') return translate('Waiting for the next backup')
  if (status === 'failed') return translate('Open evidence or run audit')
  return translate('Backup state from receiver')
}

export function statusClass(status) {
  return `status-${text(status).toLowerCase().replace(/[^a-z0-9_-]/g, '')}`
}

export function parseTimestamp(value) {
  if (blank(value)) return 0
  const time = new Date(value).getTime()
  return Number.isNaN(time) ? 0 : time
}

const two = (value) => String(value).padStart(2, '0')

// The local date (and time) of the first time a resource carries; null when it has none or it
// does not read as a time.
function localCaptureDate(resource) {
  const first = [resource?.captured_at, resource?.upload_created_at, resource?.updated_at].find((value) => !blank(value))
  if (first === undefined) return null
  const date = new Date(first)
  return Number.isNaN(date.getTime()) ? null : date
}

function dateLabel(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`
}

export function fileExtension(filename) {
  return /\.([A-Za-z0-9]{1,12})$/.exec(text(filename))?.[1] ?? ''
}

export function fileFormat(filename, translate) {
  const extension = fileExtension(filename)
  return extension ? `.${extension.toUpperCase()}` : translate('Unknown extension')
}

// Where a stored file lies, shown without the user's folders: below the space's folder, else
// the dated archive part, else the file's name.
export function displayPath(finalPath, spacePath, translate) {
  const path = text(finalPath).trim().replace(/\\/g, '/')
  if (path === '') return translate('Not finalized')
  const root = text(spacePath).trim().replace(/\\/g, '/').replace(/\/+$/, '')
  if (root !== '' && path.startsWith(`${root}/`)) {
    const below = path.slice(root.length).replace(/^\/+/, '')
    if (below !== '') return below
  }
  const dated = /(?:^|\/)(\d{4}\/\d{2}(?:\/\d{2})?\/[^/]+)$/.exec(path)
  if (dated) return dated[1]
  return path.split('/').filter((part) => part !== '').pop() ?? path
}

export function shortHash(value) {
  const hash = text(value).trim()
  if (hash === '') return '—'
  if (hash.length <= 10) return hash
  return `${hash.slice(0, 4)}…${hash.slice(-2)}`
}

function location(resource, translate) {
  const presence = resource?.device_presence
  if (isStoredCopy(resource)) {
    if (presence === 'present') return { label: translate('Both Sides'), className: 'location-both' }
    if (presence === 'removed') return { label: `${translate('Only on computer')} · ${translate('Removed from device')}`, className: 'location-desktop' }
    return { label: translate('On computer'), className: 'location-desktop' }
  }
  if (presence === 'present') {
    return { label: resourcePath(resource) ? translate('On device') : translate('Only on device'), className: 'location-phone' }
  }
  if (presence === 'removed') return { label: translate('Removed from device'), className: '' }
  return { label: translate('Unknown'), className: '' }
}

export function sourceDeviceLabel(resource, translate) {
  return `${deviceKindLabel(resource?.device_id, resource?.device_name, translate)} · ${shortIdentifier(resource?.device_id, translate)}`
}

function progressLabel(resource) {
  if (!['uploading', 'pending', 'failed'].includes(resource?.status)) return ''
  const size = Number(resource.size) || 0
  const percent = size > 0 ? Math.min(100, Math.max(0, Math.round(((Number(resource.received_bytes) || 0) / size) * 100))) : 0
  return `${percent}%`
}

// The row of the resource panel (`MediaLibraryRow`). env: translate, language, spacePath,
// auditedResourceID.
export function buildLibraryRow(resource, env) {
  const { translate, language } = env
  const tone = mediaTone(resource)
  const type = typeLabel(tone, translate)
  const format = fileFormat(resource.filename, translate)
  const title = text(resource.filename).split(/[/\\]/).pop()
  const date = localCaptureDate(resource)
  const captured = date ? `${dateLabel(date)} ${two(date.getHours())}:${two(date.getMinutes())}` : translate('Unknown date')
  const place = location(resource, translate)
  const stored = isStoredCopy(resource)
  const video = isVideoResource(resource)
  const hasPath = resourcePath(resource) !== ''
  return {
    id: resource.resource_id,
    kind: tone === 'live' ? 'photo' : tone,
    mediaTone: tone,
    sizeBytes: Number(resource.size) || 0,
    sortTimestamp: parseTimestamp(blank(resource.captured_at) ? resource.updated_at : resource.captured_at),
    receivedTimestamp: parseTimestamp(resource.updated_at),
    audited: resource.resource_id === env.auditedResourceID,
    fileFormat: format,
    title: title || translate('{type} backup resource {extension}', { type, extension: format }),
    capturedLabel: captured,
    mediaMeta: captured,
    cardDateLabel: date ? dateLabel(date) : translate('Unknown date'),
    typeLabel: type,
    locationLabel: place.label,
    locationClass: place.className,
    sourceDevice: sourceDeviceLabel(resource, translate),
    statusLabel: statusLabel(resource.status, translate),
    statusDetail: statusDetail(resource.status, translate),
    statusClass: statusClass(resource.status),
    sizeLabel: formatBytes(resource.size, language),
    receivedLabel: translate('{size} received', { size: formatBytes(resource.received_bytes, language) }),
    progressLabel: progressLabel(resource),
    canCopy: hasPath,
    canOpen: hasPath,
    canCopyChecksum: !blank(resource.sha256),
    canPreviewVideo: video && stored,
    canPreviewPhoto: !video && (tone === 'photo' || tone === 'live') && stored,
    evidence: {
      asset: shortIdentifier(resource.asset_id, translate),
      deviceID: shortIdentifier(resource.device_id, translate),
      upload: shortIdentifier(resource.upload_id, translate),
      resource: shortIdentifier(resource.resource_id, translate),
      captured: blank(resource.captured_at) ? translate('Unknown') : resource.captured_at,
      path: displayPath(resource.final_path, env.spacePath, translate),
      hash: shortHash(resource.sha256),
      error: blank(resource.error) ? '' : redactError(resource.error),
    },
  }
}
