// How the current receiver URL reads to a person: its origin and what kind of address it is.

function parse(url) {
  try {
    return new URL(String(url ?? '').trim())
  } catch {
    return null
  }
}

export function receiverOrigin(url) {
  const parsed = parse(url)
  return parsed && (parsed.protocol === 'http:' || parsed.protocol === 'https:') ? parsed.origin : ''
}

function ipv4Kind(host) {
  const parts = host.split('.')
  if (parts.length !== 4 || !parts.every((part) => /^\d+$/.test(part) && Number(part) <= 255)) return null
  const [a, b] = parts.map(Number)
  if (a === 127) return 'Localhost receiver'
  if (a === 10 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31)) return 'Private LAN receiver'
  if (a === 169 && b === 254) return 'Link-local receiver'
  return 'Configured receiver'
}

// The English key of the address kind.
function addressKindKey(url) {
  if (String(url ?? '').trim() === '') return 'Receiver not configured'
  const parsed = parse(url)
  if (!parsed) return 'Receiver URL needs review'
  const host = parsed.hostname.toLowerCase().replace(/^\[|\]$/g, '')
  if (host === 'localhost' || host.endsWith('.localhost')) return 'Localhost receiver'
  if (host.endsWith('.local')) return '.local receiver'
  const ipv4 = ipv4Kind(host)
  if (ipv4) return ipv4
  if (host === '::1') return 'Localhost receiver'
  if (host.startsWith('fc') || host.startsWith('fd')) return 'Private LAN receiver'
  if (host.startsWith('fe80:')) return 'Link-local receiver'
  return 'Configured receiver'
}

export function receiverAddressKind(url, translate) {
  return translate(addressKindKey(url))
}

// The third step of the connection path: "https://host:port · kind", or the kind alone.
export function manualAddress(url, translate) {
  const origin = receiverOrigin(url)
  const kind = receiverAddressKind(url, translate)
  return origin ? `${origin} · ${kind}` : kind
}
