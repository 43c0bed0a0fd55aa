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

// Device labels. A field counts when it is a text that is not blank; it is used trimmed.
const field = (value) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : '')

export function deviceModelLabel(info, fallback, translate, defaultLabel = 'Model not reported') {
  return field(info?.model) || field(fallback) || field(info?.localized_model) || field(info?.model_identifier) || translate(defaultLabel)
}

export function trustedDeviceLabel(status, translate) {
  const name = field(status?.device_name)
  if (name) return name
  const count = n(status?.device_count)
  return count > 0 ? translate('{count} trusted device(s)', { count }) : translate('No trusted iOS device')
}

export function deviceKindLabel(id, name, translate) {
  if (String(id ?? '').trim() === 'desktop-ui') return translate('Desktop session')
  const lowered = String(name ?? '').toLowerCase()
  if (lowered.includes('ipad')) return translate('Paired iPad')
  if (lowered.includes('iphone')) return translate('Paired iPhone')
  return translate('Paired device')
}

export function shortIdentifier(id, translate) {
  const text = String(id ?? '')
  if (text === '') return translate('Identifier not available')
  if (text.length <= 8) return translate('Identifier stored: {id}', { id: `id:${text.length}` })
  return translate('Identifier stored: {id}', { id: `${text.slice(0, 4)}...${text.slice(-4)}` })
}
