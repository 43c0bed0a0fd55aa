// Sample data of the browser preview. Nothing here is ever shown while the native bridge is
// present.
const ROOT = '/home/preview/Pictures'
const HOUR = 3600000

export const PREVIEW_SPACES = [
  { id: 'preview-space-family', name: 'Family iPhone', path: `${ROOT}/Kestrova Family` },
  { id: 'preview-space-travel', name: 'Travel archive', path: `${ROOT}/Kestrova Travel` },
  { id: 'preview-space-studio', name: 'Studio iPad', path: `${ROOT}/Kestrova Studio` },
  { id: 'preview-space-camera', name: 'Camera roll 2024', path: `${ROOT}/Kestrova Camera Roll` },
].map((space) => ({ ...space, created_at: '2024-05-02T09:00:00.000Z', updated_at: '2024-05-02T09:00:00.000Z' }))

const SCENARIO_SPACE = { transferring: 3, waiting: 0, 'receiver-unavailable': 0 }

const FILES = [
  ['IMG_4101.HEIC', 'photo', 3_200_000], ['IMG_4102.HEIC', 'photo', 2_900_000], ['IMG_4103.MOV', 'video', 184_000_000],
  ['IMG_4104.HEIC', 'photo', 3_400_000], ['IMG_4105.MOV', 'video', 96_000_000], ['IMG_4106.HEIC', 'live_photo', 4_100_000],
  ['IMG_4107.JPG', 'photo', 2_100_000], ['IMG_4108.HEIC', 'photo', 3_000_000], ['IMG_4109.MOV', 'video', 240_000_000],
  ['IMG_4110.HEIC', 'photo', 2_800_000],
]
const ROW_STATES = ['uploading', 'verified', 'verified', 'uploading', 'failed', 'verified', 'pending', 'pending', 'uploading', 'verified']

function baseStatus(space, port) {
  return {
    id: space.id, path_exists: true, path_is_directory: true, backup_volume_mismatch: false, backup_volume_unmounted: false,
    receiver_running: true, receiver_url: `https://192.168.1.24:${port}`, receiver_port: port, receiver_uptime_seconds: 5400,
    device_count: 0, device_connected: false, device_id: null, device_name: null, device_last_seen_at: null, device_info: null,
    device_model: '', device_model_identifier: '', device_system_label: '',
    resource_count: 0, verified_resource_count: 0, verified_bytes: 0, pending_resource_count: 0, uploading_resource_count: 0,
    failed_resource_count: 0, audit_failed_resource_count: 0, received_bytes: 0, total_bytes: 0,
    backup_volume_available_bytes: 412_000_000_000, backup_volume_capacity_bytes: 994_000_000_000,
    active_resource_name: null, active_resource_bytes_per_second: 0, active_resource_updated_at: null,
    active_upload_id: null, active_upload_updated_at: null, active_upload_resource_count: 0, active_upload_completed_resource_count: 0,
    active_upload_pending_resource_count: 0, active_upload_uploading_resource_count: 0, active_upload_failed_resource_count: 0,
    active_upload_audit_failed_resource_count: 0, active_upload_received_bytes: 0, active_upload_total_bytes: 0,
    active_upload_bytes_per_second: 0, latest_upload_at: null,
    receiver_log_path: `${space.path}/.kestrova/logs/receiver.log`, receiver_log_lines: [], active_resources: [],
  }
}

function pairedStatus(status, now, lastSeen, connected) {
  return {
    ...status, device_count: 1, device_connected: connected, device_id: 'preview-iphone', device_name: 'Preview iPhone',
    device_last_seen_at: new Date(lastSeen).toISOString(),
    device_info: {
      display_name: 'Preview iPhone', model: 'iPhone', model_identifier: 'iPhone16,2', system_name: 'iOS', system_version: '18.1',
      storage_capacity_bytes: 128_000_000_000, storage_available_bytes: 28_000_000_000,
    },
    device_model: 'iPhone 15 Pro Max', device_model_identifier: 'iPhone16,2', device_system_label: 'iOS 18.1',
    resource_count: 1284, verified_resource_count: 1280, verified_bytes: 18_400_000_000, received_bytes: 18_400_000_000, total_bytes: 18_400_000_000,
    latest_upload_at: new Date(now - 2 * HOUR).toISOString(),
  }
}

function logLines(now, space) {
  const at = (minutes) => new Date(now - minutes * 60000).toISOString().replace(/\.\d+Z$/, 'Z')
  return [
    `[${at(42)}] receiver_started space=${space.id} port=8765`,
    `[${at(30)}] http_request peer=[redacted] method=POST path=/api/v1/manifest`,
    `[${at(29)}] upload_manifest_accepted resources=12`,
    `[${at(12)}] resource_verified resource=[media-file].heic`,
    `[${at(2)}] http_connection_closed peer=[redacted]`,
  ]
}

export function buildPreviewScenario(state, now = Date.now()) {
  const paired = state !== 'waiting' && state !== 'receiver-unavailable'
  const connected = ['connected', 'transferring', 'recovery'].includes(state)
  const index = SCENARIO_SPACE[state] ?? 1
  const space = PREVIEW_SPACES[index]
  let status = baseStatus(space, 8765)
  if (state === 'receiver-unavailable') status = { ...status, receiver_running: false, receiver_url: null, receiver_port: null, receiver_uptime_seconds: 0 }
  if (paired) status = pairedStatus(status, now, state === 'paired' ? now - 2 * 24 * HOUR : now, connected)
  status.receiver_log_lines = logLines(now, space)
  if (state === 'transferring') {
    const rows = FILES.map(([filename, media, size], i) => ({
      resource_id: `preview-resource-${i + 1}`, upload_id: 'preview-upload-7', filename, media_type: media, status: ROW_STATES[i],
      received_bytes: ROW_STATES[i] === 'verified' ? size : ROW_STATES[i] === 'pending' ? 0 : Math.round(size * 0.46),
      size, bytes_per_second: ROW_STATES[i] === 'uploading' ? 18_500_000 : 0, updated_at: new Date(now - 1000).toISOString(),
    }))
    Object.assign(status, {
      active_upload_id: 'preview-upload-7', active_upload_updated_at: new Date(now).toISOString(), active_upload_resource_count: 486,
      active_upload_completed_resource_count: 212, active_upload_pending_resource_count: 268, active_upload_uploading_resource_count: 3,
      active_upload_failed_resource_count: 0, active_upload_received_bytes: 9_800_000_000, active_upload_total_bytes: 26_400_000_000,
      active_upload_bytes_per_second: 55_400_000, active_resource_name: 'IMG_4103.MOV', active_resource_bytes_per_second: 18_500_000,
      active_resource_updated_at: new Date(now).toISOString(), uploading_resource_count: 3, pending_resource_count: 268, active_resources: rows,
    })
  }
  if (state === 'recovery') {
    Object.assign(status, {
      active_upload_id: 'preview-upload-5', active_upload_resource_count: 64, active_upload_completed_resource_count: 58,
      active_upload_failed_resource_count: 6, active_upload_received_bytes: 1_900_000_000, active_upload_total_bytes: 2_300_000_000,
      failed_resource_count: 6, active_upload_updated_at: new Date(now - 5 * 60000).toISOString(),
    })
  }
  if (state === 'connected' || state === 'paired') {
    Object.assign(status, {
      active_upload_id: 'preview-upload-6', active_upload_resource_count: 120, active_upload_completed_resource_count: 120,
      active_upload_received_bytes: 2_600_000_000, active_upload_total_bytes: 2_600_000_000, active_upload_updated_at: new Date(now - HOUR).toISOString(),
    })
  }

  const statuses = {}
  PREVIEW_SPACES.forEach((entry, i) => {
    if (entry.id === space.id) statuses[entry.id] = status
    else if (i === 1 || i === 3) {
      const other = pairedStatus(baseStatus(entry, 8765 + i), now, now, true)
      if (i === 3) Object.assign(other, { uploading_resource_count: 2, pending_resource_count: 40, active_resource_name: 'IMG_2201.HEIC' })
      statuses[entry.id] = other
    } else statuses[entry.id] = baseStatus(entry, 8765 + i)
  })

  const library = paired ? {
    summary: {
      backup_root: space.path, device_count: 1, total_resources: 1284, verified_resources: 1280, total_bytes: 18_400_000_000,
      verified_bytes: 18_400_000_000, verified_on_device_resources: 1140, verified_on_device_bytes: 16_100_000_000,
      device_presence_counts: { present: 1140, removed: 140 }, resource_counts: { verified: 1280, failed: 4 },
      media_counts: { photo: 1102, video: 182 }, latest_upload_at: status.latest_upload_at,
      media_discovery: { running: false, scanned_files: 1284, imported_files: 0 },
    },
    resources: FILES.map(([filename, media, size], i) => ({
      resource_id: `preview-library-${i + 1}`, upload_id: 'preview-upload-6', asset_id: `preview-asset-${i + 1}`, device_id: 'preview-iphone',
      device_name: 'Preview iPhone', filename, media_type: media, resource_type: media === 'video' ? 'video' : 'photo', status: 'verified',
      size, received_bytes: size, sha256: 'a'.repeat(64), final_path: `${space.path}/2024/05/${filename}`,
      captured_at: new Date(now - (i + 1) * 26 * HOUR).toISOString(), upload_created_at: new Date(now - 3 * HOUR).toISOString(),
      updated_at: new Date(now - 3 * HOUR).toISOString(), device_presence: i % 3 === 0 ? 'removed' : 'present', error: null,
      thumbnail_unavailable: i === 0 ? 'This computer cannot preview this file format. The original file is safe and can still be opened.' : null,
    })),
    cleanupEvents: [1, 2, 3].map((i) => ({ id: `preview-cleanup-${i}`, resource_count: i * 12, created_at: new Date(now - i * 24 * HOUR).toISOString(), resource_summaries: [] })),
    desktopSession: { backup_space_id: space.id, base_url: status.receiver_url, client_device_id: 'desktop-ui', devices: [{ client_device_id: 'preview-iphone', client_device_name: 'Preview iPhone' }] },
    connectionRoundTripMs: 6,
  } : null

  return {
    state, space, statuses, paired, connected, library,
    networkCheck: { interface_kind: 'wifi', wifi_band: '5 GHz', checked_at: new Date(now).toISOString() },
    networkDiagnostics: {
      platform: 'linux', connection_type: 'wifi', active_interface: 'wlan0', wifi_band: '5GHz', channel: '149 (5GHz, 80MHz)',
      channel_width_mhz: 80, link_rate_mbps: 866, signal_dbm: -58, noise_dbm: -94, signal_quality_percent: null,
      expected_throughput_mbps: 350, performance_tier: 'fast', bottleneck_severity: 'low',
      bottleneck: 'Computer Wi-Fi link looks suitable for fast local backup.', checked_at: new Date(now).toISOString(),
    },
    environmentCheck: {
      platform: 'linux', desktop_user_label: 'preview (uid 1000)', receiver_reachable: true,
      checked_at: new Date(now).toISOString(), logs_directory: `${space.path}/.kestrova/logs`,
    },
    logLines: status.receiver_log_lines,
  }
}

// The pairing the "waiting" scenario shows: only for a running receiver without a paired device.
export function previewPairing(status, now = Date.now()) {
  if (!status?.receiver_running || !status.receiver_url || (status.device_count ?? 0) > 0) return null
  const code = '482913'
  const expiresAt = new Date(now + 300000).toISOString()
  const fingerprint = 'a'.repeat(64)
  const query = new URLSearchParams({ v: '2', base_url: status.receiver_url, tls_public_key_sha256: fingerprint, code, expires_at: expiresAt })
  return { pairing_code: code, pairing_code_expires_at: expiresAt, tls_public_key_sha256: fingerprint, base_url: status.receiver_url, pairing_url: `kestrova://pair?${query}` }
}
