// The overview's four figure cards: photos and videos backed up, the space used by verified
// files, and the last backup.
import { verificationPercent } from './spaceStatus.js'

const PHOTO_ENDING = /\.(heic|heif|jpg|jpeg|png|dng|raw)$/i
const VIDEO_ENDING = /\.(mov|mp4|m4v)$/i

function isLoadedKind(resource, kind) {
  const text = `${resource?.media_type ?? ''} ${resource?.resource_type ?? ''}`.toLowerCase()
  const name = String(resource?.filename ?? '')
  if (kind === 'video') return text.includes('video') || VIDEO_ENDING.test(name)
  return text.includes('photo') || text.includes('image') || PHOTO_ENDING.test(name)
}

// From the library summary's media counts whose key names the kind; without a summary, the
// loaded resources of that kind.
export function mediaCount(summary, resources, kind) {
  const counts = summary?.media_counts
  if (counts && typeof counts === 'object') {
    const words = kind === 'video' ? ['video'] : ['photo', 'image']
    return Object.entries(counts)
      .filter(([key]) => words.some((word) => key.toLowerCase().includes(word)))
      .reduce((sum, [, value]) => sum + (Number(value) || 0), 0)
  }
  return (resources ?? []).filter((resource) => isLoadedKind(resource, kind)).length
}

// env: status, summary, resources, latestUploadAt (the library's), translate, formatBytes,
// formatTimestamp, formatNumber (the platform's grouping)
export function overviewMetrics(env) {
  const t = env.translate
  const percent = verificationPercent(env.status)
  const lastUpload = env.latestUploadAt || env.status?.latest_upload_at || ''
  const photos = mediaCount(env.summary, env.resources, 'photo')
  const videos = mediaCount(env.summary, env.resources, 'video')
  const verifiedFooter = `${percent}% ${t('Verified')}`
  return [
    { id: 'photos', icon: 'images', title: t('Photos'), caption: t('Backed up'), value: env.formatNumber(photos), raw: photos },
    { id: 'videos', icon: 'film', title: t('Videos'), caption: t('Backed up'), value: env.formatNumber(videos), raw: videos },
    {
      id: 'verified-bytes', icon: 'hard-drive-download', title: t('Used space'), value: env.formatBytes(env.status?.verified_bytes),
      raw: Number(env.status?.verified_bytes) || 0, footer: verifiedFooter, bar: percent,
    },
    {
      id: 'last-upload', icon: 'shield-check', title: t('Last backup'),
      value: lastUpload ? env.formatTimestamp(lastUpload) : t('No uploads yet'), raw: lastUpload, footer: verifiedFooter,
    },
  ]
}
