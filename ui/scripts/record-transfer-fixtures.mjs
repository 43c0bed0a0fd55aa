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
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { networkInterfaces, tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { StandInPhone, phoneFile, CHUNK, MIB } from '../../tests/support/stand_in_phone.mjs'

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

const phone = new StandInPhone({ host, port: ready.port })

try {
  await snapshot('receiver-ready')
  await phone.pair(ready.pairing_code)
  await snapshot('paired')

  const photo = phoneFile('IMG_0001.HEIC', 'image/heic', 3 * MIB)
  const video = phoneFile('IMG_0002.MOV', 'video/quicktime', 200 * MIB)
  const large = phoneFile('IMG_0003.JPG', 'image/jpeg', 40 * MIB)
  const broken = phoneFile('IMG_0004.HEIC', 'image/heic', 2 * MIB, { badChecksum: true })
  const first = await phone.ok(phone.call('POST', '/api/v1/manifest', phone.manifestOf([photo, video, large, broken])), 'manifest')
  const upload = first.upload_id
  await snapshot('manifest-accepted')

  await phone.sendChunks(upload, photo, 0, Infinity)
  await phone.ok(phone.finish(upload, photo), 'finish photo')
  await phone.sendChunks(upload, video, 0, 2 * CHUNK)
  await snapshot('video-first-chunks')
  await phone.sendChunks(upload, video, 2 * CHUNK, 7 * CHUNK)
  await snapshot('video-halfway')
  await phone.sendChunks(upload, video, 7 * CHUNK, Infinity)
  await snapshot('video-all-bytes')
  await phone.ok(phone.finish(upload, video), 'finish video')
  await snapshot('video-verified')

  await phone.sendChunks(upload, large, 0, CHUNK)
  await snapshot('photo-first-chunk')
  await new Promise((resolve) => setTimeout(resolve, STALL_PAUSE_MS))
  await snapshot('photo-stalled')
  await logs('during-stall')
  await phone.sendChunks(upload, large, CHUNK, Infinity)
  await phone.ok(phone.finish(upload, large), 'finish large photo')

  await phone.sendChunks(upload, broken, 0, Infinity)
  const refused = await phone.finish(upload, broken)
  if (refused.status === 200) throw new Error('the broken file was accepted')
  await snapshot('item-failed')
  await logs('after-failure')

  const next = [phoneFile('IMG_0005.HEIC', 'image/heic', 4 * MIB), phoneFile('IMG_0006.PNG', 'image/png', 1 * MIB)]
  const second = (await phone.ok(phone.call('POST', '/api/v1/manifest', phone.manifestOf(next)), 'second manifest')).upload_id
  for (const entry of next) {
    await phone.sendChunks(second, entry, 0, Infinity)
    await phone.ok(phone.finish(second, entry), `finish ${entry.filename}`)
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
