// The pairing link rebuilt from the native link, the code and expiry views, the QR drawing's
// geometry, the address kinds and the device labels.
import { describe, expect, it } from 'vitest'
import QRCode from 'qrcode'
import recordedPairing from './fixtures/receiver/pairing-metadata.json'
import { groupFingerprint, hasPairingCode, isPairingCodeExpired, pairingCodeExpiryText, pairingCodeParts, pairingFingerprint, pairingLink } from '../src/app/pairing.js'
import { badgeGeometry, drawPairingQRCode, drawQRMatrix, QR_CANVAS_SIZE } from '../src/app/pairingQRCode.js'
import { manualAddress, receiverAddressKind, receiverOrigin } from '../src/app/receiverAddress.js'
import { connectionStateFor, deviceKindLabel, deviceModelLabel, deviceSystemLabel, receiverListeningLabel, shortIdentifier, trustedDeviceLabel } from '../src/app/deviceLabels.js'
import { deviceFamilyFor } from '../src/app/spaceStatus.js'
import { withColon } from '../src/app/fieldLabel.js'
import { translateFor } from '../src/i18n/localization.js'

const t = (key, params) => translateFor(key, 'en', params)
const FINGERPRINT = recordedPairing.tls_public_key_sha256
const nativeLink = (params) => `kestrova://pair?${new URLSearchParams(params)}`

describe('pairing link', () => {
  it('carries the current receiver URL as base_url and keeps the native parameters in their order', () => {
    const link = pairingLink({
      pairingURL: recordedPairing.pairing_url, receiverURL: 'https://192.168.1.20:8765', code: recordedPairing.pairing_code,
      expiresAt: recordedPairing.pairing_code_expires_at, expired: false,
    })
    const expected = `kestrova://pair?v=2&base_url=https%3A%2F%2F192.168.1.20%3A8765&tls_public_key_sha256=${FINGERPRINT}`
      + `&code=${recordedPairing.pairing_code}&expires_at=${encodeURIComponent(recordedPairing.pairing_code_expires_at)}`
    expect(link).toBe(expected)
    expect(pairingFingerprint(link)).toBe(FINGERPRINT)
  })

  it('keeps unknown parameters, drops an empty code and expiry, and form-encodes a space as +', () => {
    const link = pairingLink({
      pairingURL: nativeLink({ v: '2', extra: 'a b', base_url: 'https://x.local:8765', tls_public_key_sha256: FINGERPRINT, code: '999' }),
      receiverURL: ' ', code: '', expiresAt: null, expired: false,
    })
    expect(link).toBe(`kestrova://pair?v=2&extra=a+b&base_url=https%3A%2F%2Fx.local%3A8765&tls_public_key_sha256=${FINGERPRINT}`)
  })

  it.each([
    ['an upper-case fingerprint', { tls_public_key_sha256: FINGERPRINT.toUpperCase() }, 'https://192.168.1.20:8765'],
    ['an http base URL', {}, 'http://192.168.1.20:8765'],
    ['version 1', { v: '1' }, 'https://192.168.1.20:8765'],
    ['a 63-digit fingerprint', { tls_public_key_sha256: FINGERPRINT.slice(1) }, 'https://192.168.1.20:8765'],
  ])('gives no link, QR or fingerprint for %s', (_case, override, receiverURL) => {
    const pairingURL = nativeLink({ v: '2', base_url: 'https://192.168.1.20:8765', tls_public_key_sha256: FINGERPRINT, ...override })
    const link = pairingLink({ pairingURL, receiverURL, code: '123456', expiresAt: null, expired: false })
    expect(link).toBe('')
    expect(pairingFingerprint(link)).toBe('')
    expect(drawPairingQRCode(link)).toBeNull()
  })

  it('gives no link for another scheme or host, and none once expired', () => {
    const values = { receiverURL: 'https://192.168.1.20:8765', code: '123456', expiresAt: null, expired: false }
    expect(pairingLink({ ...values, pairingURL: recordedPairing.pairing_url.replace('kestrova://pair', 'kestrova://other') })).toBe('')
    expect(pairingLink({ ...values, pairingURL: recordedPairing.pairing_url.replace('kestrova:', 'https:') })).toBe('')
    expect(pairingLink({ ...values, pairingURL: recordedPairing.pairing_url, expired: true })).toBe('')
  })
})

describe('pairing code', () => {
  it('is expired once its expiry has passed, never without one', () => {
    const now = Date.parse('2026-01-01T10:00:00Z')
    expect(isPairingCodeExpired('2026-01-01T09:59:59Z', now)).toBe(true)
    expect(isPairingCodeExpired('2026-01-01T10:00:00Z', now)).toBe(true)
    expect(isPairingCodeExpired('2026-01-01T10:00:01Z', now)).toBe(false)
    expect(isPairingCodeExpired(null, now)).toBe(false)
    expect(isPairingCodeExpired('not a time', now)).toBe(false)
  })

  it.each([
    ['123 456', false, ['123', '456']],
    ['12-34-567', false, ['123', '456', '7']],
    ['', false, ['Load from receiver']],
    ['123456', true, ['Expired']],
  ])('shows %j (expired %s) as %j', (code, expired, parts) => {
    expect(pairingCodeParts(code, expired, t)).toEqual(parts)
  })

  it('has a code only while one is set and not expired, and names its expiry', () => {
    expect(hasPairingCode(' 123456 ', false)).toBe(true)
    expect(hasPairingCode('  ', false)).toBe(false)
    expect(hasPairingCode('123456', true)).toBe(false)
    const format = (value) => `at ${value}`
    expect(pairingCodeExpiryText('2026-01-01T10:00:00Z', true, t, format)).toBe('Expired · refresh required')
    expect(pairingCodeExpiryText('2026-01-01T10:00:00Z', false, t, format)).toBe('at 2026-01-01T10:00:00Z')
    expect(pairingCodeExpiryText(null, false, t, format)).toBe('Not provided by receiver')
  })

  it('shows a 64-character fingerprint as eight groups of eight', () => {
    expect(groupFingerprint(FINGERPRINT).split(' ')).toEqual(FINGERPRINT.match(/.{8}/g))
    expect(groupFingerprint('abcdefghij')).toBe('abcdefgh ij')
  })

  it.each([
    ['Pairing code', 'Pairing code:'],
    ['配对码', '配对码：'],
    ['Granted folder:', 'Granted folder:'],
    [' 电脑地址（IP：端口）： ', '电脑地址（IP：端口）：'],
  ])('puts the colon for the label %j', (label, expected) => {
    expect(withColon(label)).toBe(expected)
  })
})

// A 2D context that records the rounded squares it is asked to fill, by their top-left corner.
function recordingContext() {
  const fills = []
  let path = null
  return {
    fills,
    scale() {}, fillRect() {}, fillText(text, x, y) { fills.push({ text, x, y, font: this.font }) },
    beginPath() { path = [] }, moveTo(x, y) { path.push([x, y]) }, lineTo() {}, quadraticCurveTo() {}, closePath() {},
    fill() { fills.push({ x: path[0][0], y: path[0][1], color: this.fillStyle }) },
  }
}

describe('QR drawing', () => {
  it.each([[21, 7, 7], [25, 7, 9], [45, 9, 18], [57, 11, 23], [177, 11, 83]])('gives a %i-module matrix a %i-module badge at %i', (n, size, origin) => {
    expect(badgeGeometry(n)).toEqual({ size, origin })
  })

  it('draws the data modules outside the finders and the badge, three finders and the badge letter', () => {
    const n = 21
    const matrix = { size: n, get: () => true }
    const ctx = recordingContext()
    drawQRMatrix(ctx, matrix)
    const modules = ctx.fills.filter((fill) => fill.color === '#151b31' && Math.abs((fill.x % 1) - 0.3) < 1e-9)
    const { size: a, origin: o } = badgeGeometry(n)
    // The 7-module badge at 7 touches each finder region in one corner module.
    expect(modules).toHaveLength(n * n - 3 * 64 - a * a + 3)
    expect(modules.every(({ x, y }) => {
      const c = Math.round(x - 4.1 - 0.2)
      const r = Math.round(y - 4.1)
      return !(r >= o && r < o + a && c >= o && c < o + a) && !(r < 8 && c < 8)
    })).toBe(true)
    const letter = ctx.fills.find((fill) => fill.text === 'K')
    expect(letter).toMatchObject({ x: o + 4 + a / 2, y: o + 4 + a / 2 + 0.04 * a })
    expect(letter.font).toBe(`800 ${0.6 * a}px -apple-system, BlinkMacSystemFont, Arial, sans-serif`)
  })

  it('encodes the link at level H on a 768-pixel canvas, and gives no image without a 2D context', () => {
    const link = recordedPairing.pairing_url
    const context = recordingContext()
    const canvas = { getContext: () => context }
    expect(drawPairingQRCode(link, () => canvas)).toBe(canvas)
    expect([canvas.width, canvas.height]).toEqual([QR_CANVAS_SIZE, QR_CANVAS_SIZE])
    expect(context.fills.some((fill) => fill.text === 'K')).toBe(true)
    expect(QRCode.create(link, { errorCorrectionLevel: 'H' }).errorCorrectionLevel.bit).toBe(2)
    expect(drawPairingQRCode(link, () => ({ getContext: () => null }))).toBeNull()
  })
})

describe('receiver address', () => {
  it.each([
    ['https://192.168.1.24:8765', 'Private LAN receiver', 'https://192.168.1.24:8765'],
    ['https://[fe80::1]:8765', 'Link-local receiver', 'https://[fe80::1]:8765'],
    ['https://172.32.0.1:8765', 'Configured receiver', 'https://172.32.0.1:8765'],
    ['https://172.20.0.1:8765', 'Private LAN receiver', 'https://172.20.0.1:8765'],
    ['https://127.0.0.1:8765', 'Localhost receiver', 'https://127.0.0.1:8765'],
    ['https://[::1]:8765', 'Localhost receiver', 'https://[::1]:8765'],
    ['https://[fd12::5]:8765', 'Private LAN receiver', 'https://[fd12::5]:8765'],
    ['https://169.254.3.4:8765', 'Link-local receiver', 'https://169.254.3.4:8765'],
    ['https://studio.local:8765', '.local receiver', 'https://studio.local:8765'],
    ['https://app.localhost', 'Localhost receiver', 'https://app.localhost'],
    ['ftp://10.0.0.1', 'Private LAN receiver', ''],
    ['not a url', 'Receiver URL needs review', ''],
    ['', 'Receiver not configured', ''],
  ])('%s is a %s with origin %j', (url, kind, origin) => {
    expect(receiverAddressKind(url, t)).toBe(kind)
    expect(receiverOrigin(url)).toBe(origin)
    expect(manualAddress(url, t)).toBe(origin ? `${origin} · ${kind}` : kind)
  })
})

describe('device labels', () => {
  it('takes the family from the first field that names one', () => {
    expect(deviceFamilyFor({ device_info: { model_identifier: 'iPad13,4' } })).toBe('iPad')
    expect(deviceFamilyFor({ device_info: { model: 'iPadOS tablet' } })).toBe('')
    expect(deviceFamilyFor({ device_info: { model: 'iPadOS tablet' }, device_model: 'iPhone 15' })).toBe('iPhone')
  })

  it('names model, system, trusted device, kind, identifier and listening state', () => {
    expect(deviceModelLabel({ model: ' ', localized_model: 'iPhone' }, '', 'none')).toBe('iPhone')
    expect(deviceModelLabel(null, ' iPhone 15 Pro ', 'none')).toBe('iPhone 15 Pro')
    expect(deviceModelLabel(null, '', t('Model not reported'))).toBe('Model not reported')
    expect(deviceSystemLabel({ system_name: 'iOS', system_version: '18.1' }, 'x', '')).toBe('iOS 18.1')
    expect(deviceSystemLabel({ system_version: '18.1' }, 'x', '')).toBe('18.1')
    expect(deviceSystemLabel(null, '', t('System not reported'))).toBe('System not reported')
    expect(trustedDeviceLabel({ device_name: ' Alice ', device_count: 1 }, t)).toBe('Alice')
    expect(trustedDeviceLabel({ device_count: 2 }, t)).toBe('2 trusted devices')
    expect(trustedDeviceLabel(null, t)).toBe('No trusted iOS device')
    expect(deviceKindLabel(' desktop-ui ', 'iPad', t)).toBe('Desktop session')
    expect(deviceKindLabel('p', "Bob's IPAD", t)).toBe('Paired iPad')
    expect(deviceKindLabel('p', null, t)).toBe('Paired device')
    expect(shortIdentifier('abcdef', t)).toBe('Identifier stored: id:6')
    expect(shortIdentifier('8f14e45f-ceea-467f-a0e6-23b6d1a0c9b2', t)).toBe('Identifier stored: 8f14...c9b2')
    expect(shortIdentifier('', t)).toBe('Identifier not available')
    expect(receiverListeningLabel({ receiver_running: true, receiver_port: 8766 }, t)).toBe('Listening on port 8766')
    expect(receiverListeningLabel({ receiver_running: false, device_count: 1 }, t)).toBe('Receiver starting')
    expect(receiverListeningLabel({ receiver_running: false }, t)).toBe('Paused')
  })

  it('orders the connection states', () => {
    expect(connectionStateFor({ device_connected: true, device_count: 0 }, true)).toBe('connected')
    expect(connectionStateFor({ device_count: 1 }, true)).toBe('paired-offline')
    expect(connectionStateFor({ device_count: 0 }, true)).toBe('expired')
    expect(connectionStateFor(null, false)).toBe('waiting')
  })
})
