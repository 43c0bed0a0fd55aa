// Labels of a space's paired device and of its connection, read from the space's local status.
// A field counts when it is a text that is not blank; it is used trimmed.

const field = (value) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : '')
const firstOf = (...values) => values.map(field).find((value) => value !== '') ?? ''

export function deviceModelLabel(info, fallback, defaultText) {
  return firstOf(info?.model, fallback, info?.localized_model, info?.model_identifier) || defaultText
}

export function deviceSystemLabel(info, fallback, defaultText) {
  const name = field(info?.system_name)
  const version = field(info?.system_version)
  if (name && version) return `${name} ${version}`
  return name || version || field(fallback) || defaultText
}

export function trustedDeviceLabel(status, translate) {
  const name = field(status?.device_name)
  if (name) return name
  const count = Number(status?.device_count) || 0
  return count > 0 ? translate('{count} trusted device(s)', { count }) : translate('No trusted iOS device')
}

export function deviceKindLabel(id, name, translate) {
  if (String(id ?? '').trim() === 'desktop-ui') return translate('Desktop session')
  const lower = String(name ?? '').toLowerCase()
  if (lower.includes('ipad')) return translate('Paired iPad')
  if (lower.includes('iphone')) return translate('Paired iPhone')
  return translate('Paired device')
}

// Never the whole identifier: its length when short, else its two ends.
export function shortIdentifier(id, translate) {
  const text = String(id ?? '')
  if (text === '') return translate('Identifier not available')
  const shown = text.length <= 8 ? `id:${text.length}` : `${text.slice(0, 4)}...${text.slice(-4)}`
  return translate('Identifier stored: {id}', { id: shown })
}

export function deviceActivityText(status, translate, formatTimestamp) {
  if (status?.device_last_seen_at) return translate('Last seen: {time}', { time: formatTimestamp(status.device_last_seen_at) })
  return (Number(status?.device_count) || 0) > 0 ? translate('Auto reconnect ready') : translate('Tap to pair')
}

export function receiverListeningLabel(status, translate) {
  if (status?.receiver_running) {
    return status.receiver_port ? translate('Listening on port {port}', { port: status.receiver_port }) : translate('Listening')
  }
  return (Number(status?.device_count) || 0) > 0 ? translate('Receiver starting') : translate('Paused')
}

// The views' test: a device is paired when the status counts one.
export const hasPairedDevice = (status) => (Number(status?.device_count) || 0) > 0
// The dialog flows' wider test: a counted device or a device id.
export const hasPairedDeviceRecord = (status) => hasPairedDevice(status) || field(status?.device_id) !== ''

export function connectionStateFor(status, pairingCodeExpired) {
  if (status?.device_connected) return 'connected'
  if (hasPairedDevice(status)) return 'paired-offline'
  return pairingCodeExpired ? 'expired' : 'waiting'
}

// English keys of the texts that name each connection state.
export const CONNECTION_STATE_TEXTS = {
  connected: {
    label: 'iOS device connected', title: 'Recent device activity',
    detail: 'The paired device authenticated with this computer recently.',
  },
  'paired-offline': {
    label: 'Paired iOS device', title: 'Paired device is offline',
    detail: 'The pairing is preserved. Open Kestrova on the device and use the same local network or router (this computer may use Ethernet or Wi-Fi). Kestrova reconnects automatically. No re-pairing is needed.',
  },
  expired: { label: 'No iOS device', title: 'Pairing code expired', detail: 'Refresh the QR code, then scan again.' },
  waiting: {
    label: 'No iOS device', title: 'Waiting for iOS scan',
    detail: 'Keep this window open after scanning. Kestrova refreshes connection status automatically.',
  },
}
