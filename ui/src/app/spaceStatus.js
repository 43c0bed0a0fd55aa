// Readings of a space's local status that the sidebar, the overview and the transfer views share.
const n = (value) => Number(value) || 0

export function isBackupSpaceReceiving(status) {
  if (!status?.device_connected) return false
  if (status.active_upload_id) {
    const open = Math.max(0, n(status.active_upload_resource_count) - n(status.active_upload_completed_resource_count) - n(status.active_upload_audit_failed_resource_count))
    return open > 0 || n(status.active_upload_uploading_resource_count) > 0 || n(status.active_upload_pending_resource_count) > 0
      || n(status.active_upload_failed_resource_count) > n(status.active_upload_audit_failed_resource_count)
  }
  return n(status.uploading_resource_count) > 0 || n(status.failed_resource_count) > n(status.audit_failed_resource_count)
    || (n(status.pending_resource_count) > 0 && Boolean(status.active_resource_name))
}

export function deviceFamilyFor(status) {
  const info = status?.device_info ?? {}
  const candidates = [info.device_kind, info.model_identifier, status?.device_model_identifier, info.model, info.localized_model, status?.device_model]
  for (const value of candidates) {
    if (typeof value !== 'string') continue
    if (/^ipad(?![a-z])/i.test(value)) return 'iPad'
    if (/^iphone(?![a-z])/i.test(value)) return 'iPhone'
  }
  return ''
}

// The status word under a space in the sidebar.
export function receiverLabel(status, translate) {
  if (isBackupSpaceReceiving(status)) return translate('Receiving')
  if (n(status?.audit_failed_resource_count) > 0) return translate('Needs attention')
  if (status?.device_connected) {
    const family = deviceFamilyFor(status)
    return family ? translate('{device} connected', { device: family }) : translate('Device connected')
  }
  if (status?.receiver_running) return translate('Waiting for device')
  return translate('Disconnected')
}

// The share of stored resources that are verified, in whole percent.
export function verificationPercent(status) {
  const total = n(status?.resource_count)
  if (total === 0) return 0
  return Math.min(Math.round((n(status.verified_resource_count) / total) * 100), 100)
}

export function libraryText(status, translate) {
  const total = n(status?.resource_count)
  if (total === 0) return translate('No local resources')
  return translate('{verified}/{total} verified', { verified: n(status.verified_resource_count), total })
}
