// Records the receiver's library answers that the front-end tests replay: a real receiver
// (`build/bin/kestrova-receiver serve`) on a fresh backup folder, a stand-in phone that pairs over
// TLS, uploads real photos and videos (made with vips and ffmpeg), lets one fail its digest,
// leaves one pending and reports a cleanup event, then the desktop session's requests. The
// temporary folder's path is replaced by a stable one before the answers are written.
//
// Usage (from ui/, after the C++ build): node scripts/record-library-fixtures.mjs
// Needs vips (libvips-tools) and ffmpeg. Writes tests/fixtures/library/*.json and the video the
// browser tests play.
import { spawn, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync, appendFileSync, copyFileSync, rmSync } from 'node:fs'
import { request as httpsRequest } from 'node:https'
import { request as httpRequest } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

const UI = fileURLToPath(new URL('../', import.meta.url))
const RECEIVER = join(UI, '../build/bin/kestrova-receiver')
const OUT = join(UI, 'tests/fixtures/library/')
const STABLE_ROOT = '/home/alex/Pictures/Kestrova Family'

const work = mkdtempSync(join(tmpdir(), 'kestrova-fixtures-'))
const space = join(work, 'Kestrova Family')
const media = join(work, 'media')
mkdirSync(space)
mkdirSync(media)

function run(program, args) {
  execFileSync(program, args, { cwd: media, stdio: ['ignore', 'ignore', 'inherit'] })
}

// Real media: photos from vips, short clips and thumbnail frames from ffmpeg's test sources.
function makeMedia() {
  run('vips', ['xyz', 'xy.v', 320, 240])
  run('vips', ['extract_band', 'xy.v', 'x.v', 0])
  run('vips', ['linear', 'x.v', 'g.v', 0.8, 20, '--uchar'])
  run('vips', ['bandjoin', 'g.v g.v g.v', 'grey.v'])
  run('vips', ['copy', 'grey.v', 'IMG_0412.JPG[Q=85]'])
  run('vips', ['copy', 'grey.v', 'IMG_0415.PNG'])
  run('vips', ['heifsave', 'grey.v', 'IMG_0420.HEIC'])
  const ffmpeg = (args) => run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=15', '-t', '4', '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart', 'IMG_0431.MP4'])
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=15', '-t', '3', '-pix_fmt', 'yuv420p', 'IMG_0433.MOV'])
  ffmpeg(['-f', 'lavfi', '-i', 'smptebars=size=320x240', '-frames:v', '1', 'IMG_0440.JPG'])
  ffmpeg(['-f', 'lavfi', '-i', 'mandelbrot=size=320x240', '-frames:v', '1', 'IMG_0441.JPG'])
  const sources = ['testsrc', 'testsrc2', 'smptebars', 'mandelbrot', 'rgbtestsrc', 'cellauto', 'life', 'yuvtestsrc']
  sources.forEach((source, i) => ffmpeg(['-f', 'lavfi', '-i', `${source}=size=160x120`, '-frames:v', '1', '-q:v', '6', `thumb-${i}.jpg`]))
  ffmpeg(['-f', 'lavfi', '-i', 'mandelbrot=size=960x720', '-frames:v', '1', '-q:v', '5', 'expanded.jpg'])
}

function call({ url, method = 'GET', path, token, body }) {
  const target = new URL(path, url)
  const payload = body === undefined ? '' : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body)
  const request = target.protocol === 'https:' ? httpsRequest : httpRequest
  return new Promise((resolve, reject) => {
    const req = request(target, {
      method, rejectUnauthorized: false,
      headers: { 'Content-Length': Buffer.byteLength(payload), ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    }, (res) => {
      const chunks = []
      res.on('data', (chunk) => chunks.push(chunk))
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString()
        let json = null
        try { json = JSON.parse(text) } catch { /* kept as text */ }
        resolve({ status: res.statusCode, json, text })
      })
    })
    req.on('error', reject)
    req.end(payload)
  })
}

async function expectOK(answer, what) {
  const result = await answer
  if (result.status !== 200) throw new Error(`${what}: ${result.status} ${result.text}`)
  return result.json
}

function startReceiver() {
  const child = spawn(RECEIVER, ['serve', space, '--port', '0', '--print-desktop-token', '--space-name', 'Family iPhone'], {
    env: { ...process.env, XDG_DATA_HOME: join(work, 'xdg') }, stdio: ['ignore', 'pipe', 'inherit'],
  })
  return new Promise((resolve, reject) => {
    let text = ''
    child.stdout.on('data', (data) => {
      text += data
      const line = text.split('\n')[0]
      if (text.includes('\n')) resolve({ child, ready: JSON.parse(line) })
    })
    child.on('exit', (code) => reject(new Error(`receiver exited with ${code}`)))
  })
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')
const stable = (value) => JSON.parse(JSON.stringify(value).replaceAll(space, STABLE_ROOT).replaceAll(work, '/home/alex/.cache'))
function save(name, value) {
  writeFileSync(join(OUT, `${name}.json`), `${JSON.stringify(stable(value), null, 2)}\n`)
}

makeMedia()
copyFileSync(join(media, 'IMG_0415.PNG'), join(space, 'IMG_0415.PNG')) // already in the folder: imported
const { child, ready } = await startReceiver()
try {
  const phoneURL = ready.receiver_url
  const paired = await expectOK(call({
    url: phoneURL, method: 'POST', path: '/api/v1/pair', body: {
      client_device_id: 'phone-9f2c41d7a0b3', pairing_code: ready.pairing_code, client_device_name: "Alex's iPhone",
      device_info: { model: 'iPhone', model_identifier: 'iPhone16,2', system_name: 'iOS', system_version: '18.1',
        storage_capacity_bytes: 128000000000, storage_available_bytes: 28000000000 },
    },
  }), 'pair')
  const phone = (args) => call({ url: phoneURL, token: paired.auth_token, ...args })

  const files = [
    ['res-0412', 'IMG_0412.JPG', 'image/jpeg', 'photo', '2024-05-03T08:12:00Z'],
    ['res-0420', 'IMG_0420.HEIC', 'image/heic', 'photo', '2024-05-04T17:40:00Z'],
    ['res-0431', 'IMG_0431.MP4', 'video/mp4', 'video', '2024-05-05T10:02:00Z'],
    ['res-0433', 'IMG_0433.MOV', 'video/quicktime', 'video', '2024-05-06T19:25:00Z'],
    ['res-0440', 'IMG_0440.JPG', 'image/jpeg', 'photo', '2024-05-07T07:30:00Z'],
    ['res-0441', 'IMG_0441.JPG', 'image/jpeg', 'photo', '2024-05-08T12:00:00Z'],
  ]
  const bytes = Object.fromEntries(files.map(([id, name]) => [id, readFileSync(join(media, name))]))
  const entry = ([id, filename, mediaType, kind, captured]) => ({
    resource_id: id, filename, size: bytes[id].length, sha256: id === 'res-0441' ? sha256(Buffer.from('other bytes')) : sha256(bytes[id]),
    asset_id: `asset-${id}`, resource_type: kind, media_type: mediaType, captured_at: captured,
  })
  const manifest = await expectOK(phone({
    method: 'POST', path: '/api/v1/manifest', body: { device_id: 'phone-9f2c41d7a0b3', device_name: "Alex's iPhone", resources: files.map(entry) },
  }), 'manifest')
  const upload = manifest.upload_id
  // Every file but the last arrives; res-0441 was announced with another digest and fails.
  for (const [id] of files.slice(0, 6)) {
    if (id === 'res-0440') continue // stays pending
    await phone({ method: 'PUT', path: `/api/v1/uploads/${upload}/resources/${id}/chunk?offset=0`, body: bytes[id] })
    await phone({ method: 'POST', path: `/api/v1/uploads/${upload}/resources/${id}/finish` })
  }
  await expectOK(phone({
    method: 'POST', path: '/api/v1/cleanup-events', body: {
      upload_id: upload, asset_id: 'asset-res-0412', resource_ids: ['res-0412'], captured_at: '2024-05-03T08:12:00Z',
      audited_at: '2024-05-09T09:00:00Z', deleted_at: '2024-05-09T09:05:00Z',
    },
  }), 'cleanup event')

  const desktop = (args) => call({ url: ready.control_url, token: ready.desktop_token, ...args })
  // Let the import of the file already in the folder finish.
  let summary
  for (let i = 0; i < 50; i += 1) {
    summary = await expectOK(desktop({ path: '/api/v1/library/summary' }), 'summary')
    if (!summary.media_discovery?.running && summary.total_resources >= 7) break
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  save('summary', summary)
  const first = await expectOK(desktop({ path: '/api/v1/library/resources?limit=4&offset=0&sort=date' }), 'resources page 1')
  save('resources-page-1', first)
  const second = await expectOK(desktop({ path: `/api/v1/library/resources?limit=4&offset=4&sort=date&cursor=${first.next_cursor}` }), 'resources page 2')
  save('resources-page-2', second)
  save('resources-computer-only', await expectOK(desktop({ path: '/api/v1/library/resources?limit=25&offset=0&sort=date&device_presence=computer_only' }), 'computer only'))
  save('cleanup-events', await expectOK(desktop({ path: '/api/v1/cleanup-events?limit=20&offset=0' }), 'cleanup events'))
  save('devices', await expectOK(desktop({ path: '/api/v1/devices' }), 'devices'))

  // One stored file altered behind the receiver's back, then a library audit in pages of 2.
  const stored = [...first.resources, ...second.resources].find((resource) => resource.resource_id === 'res-0420').final_path
  appendFileSync(stored, 'tampered')
  const pages = []
  let body = { audit_id: null, cancel: false, limit: 2, offset: 0 }
  for (;;) {
    const page = await expectOK(desktop({ method: 'POST', path: '/api/v1/library/audit', body }), 'audit page')
    pages.push(page)
    if (!page.has_more) break
    body = { audit_id: page.audit_id, cancel: false, limit: 2, offset: page.next_offset }
  }
  save('library-audit-pages', pages)
  save('resource-audit-failed', await expectOK(desktop({ method: 'POST', path: `/api/v1/uploads/${upload}/resources/res-0420/audit`, body: {} }), 'resource audit'))

  const dataURL = (name) => `data:image/jpeg;base64,${readFileSync(join(media, name)).toString('base64')}`
  writeFileSync(join(OUT, 'thumbnails.json'), `${JSON.stringify({
    thumbnails: Array.from({ length: 8 }, (_, i) => dataURL(`thumb-${i}.jpg`)), expanded: dataURL('expanded.jpg'),
  }, null, 2)}\n`)
  copyFileSync(join(media, 'IMG_0431.MP4'), join(OUT, 'preview-video.mp4')) // what the video player of the browser tests plays
  console.log(`fixtures written to ${OUT}`)
} finally {
  child.kill('SIGTERM')
  await new Promise((resolve) => child.on('exit', resolve))
  rmSync(work, { recursive: true, force: true })
}
