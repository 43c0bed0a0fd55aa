// The pairing values as the views show them: expiry, the code in groups, and the pairing link
// rebuilt from the native link with the receiver address this window currently uses.

const FINGERPRINT = /^[0-9a-f]{64}$/

// Expired once the expiry time has passed; no expiry (or an unreadable one) never expires.
export function isPairingCodeExpired(expiresAt, now = Date.now()) {
  if (!expiresAt) return false
  const time = Date.parse(expiresAt)
  return Number.isFinite(time) && time > 0 && time <= now
}

export function hasPairingCode(code, expired) {
  return String(code ?? '').trim() !== '' && !expired
}

export function pairingCodeParts(code, expired, translate) {
  if (expired) return [translate('Expired')]
  const digits = String(code ?? '').replace(/[^A-Za-z0-9]/g, '')
  return digits === '' ? [translate('Load from receiver')] : digits.match(/.{1,3}/g)
}

export function pairingCodeExpiryText(expiresAt, expired, translate, formatTimestamp) {
  if (expired) return translate('Expired · refresh required')
  return expiresAt ? formatTimestamp(expiresAt) : translate('Not provided by receiver')
}

// Query parameters of a "kestrova://pair?…" link, in order; none for anything else. Older URL
// parsers keep the authority of a non-special scheme in the path, so "//pair" counts as the host.
function pairingParameters(pairingURL) {
  const text = String(pairingURL ?? '').trim()
  if (!text) return new URLSearchParams()
  try {
    const url = new URL(text)
    const host = url.host === '' && url.pathname === '//pair' ? 'pair' : url.host
    return url.protocol === 'kestrova:' && host === 'pair' ? new URLSearchParams(url.search) : new URLSearchParams()
  } catch {
    return new URLSearchParams()
  }
}

// The link the phone scans, or '' when the values cannot make a version 2 HTTPS link.
export function pairingLink({ pairingURL, receiverURL, code, expiresAt, expired }) {
  if (expired) return ''
  const params = pairingParameters(pairingURL)
  const base = String(receiverURL ?? '').trim() || (params.get('base_url') ?? '').trim()
  const trimmedCode = String(code ?? '').trim()
  const expiry = String(expiresAt ?? '').trim()
  const version = (params.get('v') ?? '').trim()
  const fingerprint = (params.get('tls_public_key_sha256') ?? '').trim()
  const anyValue = String(pairingURL ?? '').trim() !== '' || trimmedCode !== '' || expiry !== ''
  if (!base.startsWith('https://') || version !== '2' || !FINGERPRINT.test(fingerprint) || !anyValue) return ''
  params.set('v', '2')
  params.set('base_url', base)
  params.set('tls_public_key_sha256', fingerprint)
  if (trimmedCode) params.set('code', trimmedCode)
  else params.delete('code')
  if (expiry) params.set('expires_at', expiry)
  else params.delete('expires_at')
  return `kestrova://pair?${params.toString()}`
}

export function pairingFingerprint(link) {
  if (!link) return ''
  return new URLSearchParams(link.slice(link.indexOf('?') + 1)).get('tls_public_key_sha256') ?? ''
}

// "0123abcd 4567…": groups of up to eight for reading; copying takes the plain text.
export function groupFingerprint(fingerprint) {
  return (String(fingerprint ?? '').match(/.{1,8}/g) ?? []).join(' ')
}
