// Records the answers the window gets from a real receiver while a phone uploads, for the
// transfer, logs and overview tests: the space's local status at each step of an upload and the
// recent receiver log lines. A stand-in phone pairs and uploads over TLS in 16 MiB chunks
// (a 200 MiB video among the files), pauses 25 s after the first chunk of one file, sends one
// file whose checksum does not match, then uploads a second batch completely.
//
// Usage (after building build/bin/kestrova-status-recorder):
//   node scripts/record-transfer-fixtures.mjs [--phone-address ADDRESS]
// The receiver's address is on loopback; the phone reaches its listener at ADDRESS (default: the
// first non-loopback IPv4 address), so that its requests are logged from a LAN peer as in real
// use while the desktop's own requests come from loopback.
// Writes tests/fixtures/receiver-upload/{statuses,recent-logs}.json. The scratch folder the run
// uses is written as /home/alex/Pictures, so the fixtures read like a real user's folder.
import { spawn } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import https from 'node:https'
import { networkInterfaces, tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const MIB = 1024 * 1024
const CHUNK = 16 * MIB
const STALL_PAUSE_MS = 25000
const ROOT = fileURLToPath(new URL('../../', import.meta.url))
const SHOWN_FOLDER = '/home/alex/Pictures'
const OUT = fileURLToPath(new URL('../tests/fixtures/receiver-upload/', import.meta.url))

const hostArgument = process.argv.indexOf('--phone-address')
const host = hostArgument > 0 ? process.argv[hostArgument + 1]
  : Object.values(networkInterfaces()).flat().find((entry) => entry.family === 'IPv4' && !entry.internal)?.address ?? '127.0.0.1'

const scratch = mkdtempSync(join(tmpdir(), 'kestrova-record-'))
const folder = join(scratch, 'Kestrova Family')
mkdirSync(folder)
const recorder = spawn(join(ROOT, 'build/bin/kestrova-status-recorder'),
  [folder, '--space-id', 'space-family', '--space-name', 'Family iPhone'],
  { env: { ...process.env, XDG_DATA_HOME: join(scratch, 'xdg') }, stdio: ['pipe', 'pipe', openSync(join(scratch, 'receiver.err'), 'w')] })
const answers = createInterface({ input: recorder.stdout })[Symbol.asyncIterator]()
const nextAnswer = async () => JSON.parse((await answers.next()).value)
const ask = async (request) => {
  recorder.stdin.write(`${request}\n`)
  return nextAnswer()
}

const ready = await nextAnswer()
const statuses = []
const recentLogs = []
const snapshot = async (name) => {
  const status = await ask('status')
  if (status.error) throw new Error(`status: ${status.error}`)
  statuses.push({ name, status })
  console.log(`${name}: ${status.active_upload_completed_resource_count}/${status.active_upload_resource_count} items, ${status.active_upload_received_bytes} bytes`)
}
const logs = async (name) => recentLogs.push({ name, result: await ask('logs') })

// The phone. The receiver's certificate is self-signed; the fixture run talks to its own child.
let token = ''
function call(method, path, body = null) {
  const payload = body === null ? Buffer.alloc(0) : Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body))
  return new Promise((resolve, reject) => {
    const request = https.request({
      host, port: ready.port, method, path, rejectUnauthorized: false, agent: false,
      headers: { 'Content-Length': payload.length, ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    }, (response) => {
      const parts = []
      response.on('data', (part) => parts.push(part))
      response.on('end', () => {
        const text = Buffer.concat(parts).toString()
        resolve({ status: response.statusCode, body: text ? JSON.parse(text) : null })
      })
    })
    request.on('error', reject)
    request.end(payload)
  })
}
async function expectOk(answer, what) {
  const { status, body } = await answer
  if (status !== 200) throw new Error(`${what}: ${status} ${JSON.stringify(body)}`)
  return body
}

const file = (filename, mediaType, size, { badChecksum = false } = {}) => {
  const bytes = randomBytes(size)
  const sha256 = createHash('sha256').update(badChecksum ? Buffer.from('not these bytes') : bytes).digest('hex')
  return { filename, mediaType, bytes, sha256, id: `res-${filename.toLowerCase().replace(/[^a-z0-9]+/g, '-')}` }
}
const manifest = (files) => ({
  device_id: 'phone-alice', device_name: "Alice's iPhone",
  resources: files.map((entry, i) => ({
    resource_id: entry.id, filename: entry.filename, size: entry.bytes.length, sha256: entry.sha256,
    asset_id: `asset-${entry.id}`, resource_type: entry.mediaType.startsWith('video') ? 'video' : 'photo',
    media_type: entry.mediaType, captured_at: `2024-05-0${1 + (i % 9)}T09:30:00Z`,
  })),
})
const sendChunks = async (upload, entry, from, to) => {
  for (let offset = from; offset < Math.min(to, entry.bytes.length); offset += CHUNK) {
    const end = Math.min(offset + CHUNK, entry.bytes.length)
    await expectOk(call('PUT', `/api/v1/uploads/${upload}/resources/${entry.id}/chunk?offset=${offset}`, entry.bytes.subarray(offset, end)), 'chunk')
  }
}
const finish = (upload, entry) => call('POST', `/api/v1/uploads/${upload}/resources/${entry.id}/finish`)

try {
  await snapshot('receiver-ready')
  const paired = await expectOk(call('POST', '/api/v1/pair', {
    client_device_id: 'phone-alice', pairing_code: ready.pairing_code, client_device_name: "Alice's iPhone",
    device_info: { display_name: "Alice's iPhone", model: 'iPhone', localized_model: 'iPhone', model_identifier: 'iPhone16,2', system_name: 'iOS', system_version: '18.1' },
  }), 'pair')
  token = paired.auth_token
  await snapshot('paired')

  const photo = file('IMG_0001.HEIC', 'image/heic', 3 * MIB)
  const video = file('IMG_0002.MOV', 'video/quicktime', 200 * MIB)
  const large = file('IMG_0003.JPG', 'image/jpeg', 40 * MIB)
  const broken = file('IMG_0004.HEIC', 'image/heic', 2 * MIB, { badChecksum: true })
  const first = await expectOk(call('POST', '/api/v1/manifest', manifest([photo, video, large, broken])), 'manifest')
  const upload = first.upload_id
  await snapshot('manifest-accepted')

  await sendChunks(upload, photo, 0, Infinity)
  await expectOk(finish(upload, photo), 'finish photo')
  await sendChunks(upload, video, 0, 2 * CHUNK)
  await snapshot('video-first-chunks')
  await sendChunks(upload, video, 2 * CHUNK, 7 * CHUNK)
  await snapshot('video-halfway')
  await sendChunks(upload, video, 7 * CHUNK, Infinity)
  await snapshot('video-all-bytes')
  await expectOk(finish(upload, video), 'finish video')
  await snapshot('video-verified')

  await sendChunks(upload, large, 0, CHUNK)
  await snapshot('photo-first-chunk')
  await new Promise((resolve) => setTimeout(resolve, STALL_PAUSE_MS))
  await snapshot('photo-stalled')
  await logs('during-stall')
  await sendChunks(upload, large, CHUNK, Infinity)
  await expectOk(finish(upload, large), 'finish large photo')

  await sendChunks(upload, broken, 0, Infinity)
  const refused = await finish(upload, broken)
  if (refused.status === 200) throw new Error('the broken file was accepted')
  await snapshot('item-failed')
  await logs('after-failure')

  const next = [file('IMG_0005.HEIC', 'image/heic', 4 * MIB), file('IMG_0006.PNG', 'image/png', 1 * MIB)]
  const second = (await expectOk(call('POST', '/api/v1/manifest', manifest(next)), 'second manifest')).upload_id
  for (const entry of next) {
    await sendChunks(second, entry, 0, Infinity)
    await expectOk(finish(second, entry), `finish ${entry.filename}`)
  }
  await snapshot('second-batch-complete')
  await logs('second-batch-complete')
} catch (error) {
  console.error(readFileSync(join(scratch, 'receiver.err'), 'utf8').split('\n').slice(-20).join('\n'))
  recorder.stdin.end()
  rmSync(scratch, { recursive: true, force: true })
  throw error
}
recorder.stdin.end()

mkdirSync(OUT, { recursive: true })
const shown = (records) => `${JSON.stringify(records, null, 1).replaceAll(scratch, SHOWN_FOLDER)}\n`
writeFileSync(join(OUT, 'statuses.json'), shown(statuses))
writeFileSync(join(OUT, 'recent-logs.json'), shown(recentLogs))
rmSync(scratch, { recursive: true, force: true })
console.log(`wrote ${statuses.length} statuses and ${recentLogs.length} log windows to ${OUT}`)
