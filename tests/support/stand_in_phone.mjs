// A stand-in phone for harnesses and end-to-end tests: it pairs with a receiver over TLS with the
// code the desktop shows, sends a manifest, uploads each file in 16 MiB chunks and finishes it,
// as the phone app does. The receiver's certificate is self-signed; the tests talk to their own
// receiver, so the certificate is not checked here (pinning is the pairing tests' business).
import { createHash, randomBytes } from 'node:crypto'
import https from 'node:https'

export const MIB = 1024 * 1024
export const CHUNK = 16 * MIB

// A file of the phone's library: given bytes (or `size` random ones) and their SHA-256; a bad
// checksum announces the digest of other bytes, so the receiver's verification refuses it.
export function phoneFile(filename, mediaType, content, { badChecksum = false, capturedAt = null } = {}) {
  const bytes = Buffer.isBuffer(content) ? content : randomBytes(content)
  const sha256 = createHash('sha256').update(badChecksum ? Buffer.from('not these bytes') : bytes).digest('hex')
  return { filename, mediaType, bytes, sha256, capturedAt, id: `res-${filename.toLowerCase().replace(/[^a-z0-9]+/g, '-')}` }
}

export class StandInPhone {
  constructor({ host, port, deviceId = 'phone-alice', deviceName = "Alice's iPhone" }) {
    Object.assign(this, { host, port, deviceId, deviceName, token: '' })
  }

  // One request; the answer's status and parsed JSON body.
  call(method, path, body = null) {
    const payload = body === null ? Buffer.alloc(0) : Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body))
    return new Promise((resolve, reject) => {
      const request = https.request({
        host: this.host, port: this.port, method, path, rejectUnauthorized: false, agent: false,
        headers: { 'Content-Length': payload.length, ...(this.token ? { Authorization: `Bearer ${this.token}` } : {}) },
      }, (response) => {
        const parts = []
        response.on('data', (part) => parts.push(part))
        response.on('end', () => {
          const text = Buffer.concat(parts).toString()
          let parsed = null
          try { parsed = text ? JSON.parse(text) : null } catch { parsed = text }
          resolve({ status: response.statusCode, body: parsed })
        })
      })
      request.on('error', reject)
      request.end(payload)
    })
  }

  async ok(answer, what) {
    const { status, body } = await answer
    if (status !== 200) throw new Error(`${what}: ${status} ${JSON.stringify(body)}`)
    return body
  }

  async pair(pairingCode) {
    const paired = await this.ok(this.call('POST', '/api/v1/pair', {
      client_device_id: this.deviceId, pairing_code: pairingCode, client_device_name: this.deviceName,
      device_info: { display_name: this.deviceName, model: 'iPhone', localized_model: 'iPhone', model_identifier: 'iPhone16,2', system_name: 'iOS', system_version: '18.1' },
    }), 'pair')
    this.token = paired.auth_token
    return paired
  }

  manifestOf(files) {
    return {
      device_id: this.deviceId, device_name: this.deviceName,
      resources: files.map((entry, i) => ({
        resource_id: entry.id, filename: entry.filename, size: entry.bytes.length, sha256: entry.sha256,
        asset_id: `asset-${entry.id}`, resource_type: entry.mediaType.startsWith('video') ? 'video' : 'photo',
        media_type: entry.mediaType, captured_at: entry.capturedAt ?? `2024-05-0${1 + (i % 9)}T09:30:00Z`,
      })),
    }
  }

  // The upload id of an accepted manifest.
  async manifest(files) {
    return (await this.ok(this.call('POST', '/api/v1/manifest', this.manifestOf(files)), 'manifest')).upload_id
  }

  // The chunks of `entry` from byte `from` up to `to` (default: the end).
  async sendChunks(upload, entry, from = 0, to = Infinity) {
    for (let offset = from; offset < Math.min(to, entry.bytes.length); offset += CHUNK) {
      const end = Math.min(offset + CHUNK, entry.bytes.length)
      await this.ok(this.call('PUT', `/api/v1/uploads/${upload}/resources/${entry.id}/chunk?offset=${offset}`, entry.bytes.subarray(offset, end)), 'chunk')
    }
  }

  finish(upload, entry) {
    return this.call('POST', `/api/v1/uploads/${upload}/resources/${entry.id}/finish`)
  }

  // Sends every file whole and finishes it; the finish answers.
  async upload(files) {
    const upload = await this.manifest(files)
    const finished = []
    for (const entry of files) {
      await this.sendChunks(upload, entry)
      finished.push(await this.ok(this.finish(upload, entry), `finish ${entry.filename}`))
    }
    return { upload, finished }
  }
}
