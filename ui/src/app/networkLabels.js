// Short labels of the last Wi-Fi check for the connection views.

export function networkBandLabel(diagnostics, translate) {
  if (!diagnostics) return translate('Not checked')
  if (diagnostics.connection_type === 'ethernet') return translate('Ethernet')
  if (diagnostics.connection_type === 'wifi') return diagnostics.wifi_band || translate('Wi-Fi band unknown')
  return translate('Not on Wi-Fi')
}

export function networkLinkRateLabel(diagnostics, translate) {
  if (diagnostics?.connection_type === 'ethernet') return translate('Ethernet')
  const rate = Number(diagnostics?.link_rate_mbps)
  return Number.isFinite(rate) && rate !== 0 ? `${rate} Mbps` : translate('Unknown link rate')
}

export function networkSignalLabel(diagnostics, translate) {
  if (!diagnostics) return translate('Run Wi-Fi check')
  if (typeof diagnostics.signal_dbm === 'number') return `${diagnostics.signal_dbm} dBm`
  if (typeof diagnostics.signal_quality_percent === 'number') return `${diagnostics.signal_quality_percent}%`
  return translate('Not available')
}

// The computer's side of the local network as one label of the Wi-Fi check.
export function networkInterfaceLabel(diagnostics, translate) {
  if (!diagnostics) return translate('Run connection test')
  if (diagnostics.connection_type === 'ethernet') return translate('Ethernet')
  const parts = [diagnostics.active_interface, diagnostics.wifi_band].filter((part) => typeof part === 'string' && part !== '')
  return parts.length > 0 ? parts.join(' · ') : translate('Wi-Fi details unavailable')
}
