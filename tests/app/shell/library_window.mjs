// The media library and free space in the real window: one backup space on a fresh home, its
// receiver, a stand-in phone paired with the code the desktop shows and uploading real media
// made here (JPEG, HEIC, PNG, MP4, MOV); then the photos view's thumbnails in the grid and the
// list, the videos playing and seeking in the detail rail, the expanded preview, and a cleanup
// report of the phone in the free-space view.
//
//     tests/app/shell/with_display.sh node tests/app/shell/library_window.mjs build/bin/kestrova-desktop
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import {
  scratch, until, session, invoke, wd, notBlank, test, state, APP, runTests, skip, which,
} from './webdriver_harness.mjs'
import { StandInPhone, phoneFile } from '../../support/stand_in_phone.mjs'

if (!which('vips')) skip('vips is missing for the HEIC photo (package libvips-tools, see scripts/setup)')
for (const muxer of ['mp4mux', 'qtmux']) {
  if (spawnSync('gst-inspect-1.0', [muxer]).status !== 0) skip(`the ${muxer} muxer is missing (package gstreamer1.0-plugins-good)`)
}

// --- the media, made here ------------------------------------------------------------------
const media = join(scratch, 'media')
mkdirSync(media)
const made = (name, make) => {
  const file = join(media, name)
  make(file)
  return readFileSync(file)
}
// Photos of different colours, so that each thumbnail is told apart in the screenshots.
const photo = (name, colours, extra = []) => made(name, (file) =>
  execFileSync('convert', ['-size', '640x480', `gradient:${colours}`, ...extra, file]))
// Three seconds of H.264 at 30 frames a second in the given container.
const video = (name, pattern, muxer) => made(name, (file) =>
  execFileSync('gst-launch-1.0', ['-q', 'videotestsrc', `pattern=${pattern}`, 'num-buffers=90', '!',
    'video/x-raw,width=320,height=240,framerate=30/1', '!', 'x264enc', '!', 'video/x-h264,profile=main', '!', muxer,
    '!', 'filesink', `location=${file}`]))

const jpeg = photo('IMG_0001.JPG', 'orange-purple', ['-quality', '90'])
// The HEIC photo: a gradient drawn as PNG, encoded to HEVC by vips.
photo('heic-source.png', 'teal-yellow')
const heic = made('IMG_0002.HEIC', (file) => execFileSync('vips', ['heifsave', join(media, 'heic-source.png'), file]))
const png = photo('Screenshot 0003.PNG', 'white-navy')
const mp4 = video('IMG_0004.MP4', 'ball', 'mp4mux')
const mov = video('IMG_0005.MOV', 'smpte', 'qtmux')

const FILES = [
  phoneFile('IMG_0001.JPG', 'image/jpeg', jpeg, { capturedAt: '2024-05-05T09:30:00Z' }),
  phoneFile('IMG_0002.HEIC', 'image/heic', heic, { capturedAt: '2024-05-04T09:30:00Z' }),
  phoneFile('Screenshot 0003.PNG', 'image/png', png, { capturedAt: '2024-05-03T09:30:00Z' }),
  phoneFile('IMG_0004.MP4', 'video/mp4', mp4, { capturedAt: '2024-05-02T09:30:00Z' }),
  phoneFile('IMG_0005.MOV', 'video/quicktime', mov, { capturedAt: '2024-05-01T09:30:00Z' }),
]
const byName = Object.fromEntries(FILES.map((entry) => [entry.filename, entry]))
const SPACE = { id: 'space-library', name: 'Family Library', path: join(scratch, 'Family Library') }
mkdirSync(SPACE.path)

// `until` for a probe that reads something: on a timeout the error tells what was last read.
async function untilRead(what, read, done, ms) {
  let last
  try {
    return await until(what, async () => { last = await read(); return done(last) && last }, ms)
  } catch (error) {
    throw new Error(`${error.message}; last read ${JSON.stringify(last)}`)
  }
}

// Scripts run in the page.
const text = (css) => state.s.run('const e = document.querySelector(arguments[0]); return e ? e.innerText : null', css)
// Two frames of the page drawn: what was asked for the next frame has happened.
const frames = () => state.s.wait('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()))')
// The view's own scroller moved so that `css` starts at its top, as the user scrolls there.
const scrollTo = (css) => state.s.run(`const body = document.querySelector('.workspace-body')
  body.scrollTop += document.querySelector(arguments[0]).getBoundingClientRect().top - body.getBoundingClientRect().top`, css)
const count = (css) => state.s.run('return document.querySelectorAll(arguments[0]).length', css)

test('a backup space with its receiver; the stand-in phone pairs with its code and uploads five files', async () => {
  state.s = await session()
  const s = state.s
  await s.go(APP)
  await until('the shell frame', () => s.run('return !!document.querySelector(".desktop-shell-frame")'))
  const current = await invoke(s, 'desktop_settings')
  assert.equal(current.ok, true, current.error)
  const saved = await invoke(s, 'save_desktop_settings', {
    settings: { ...current.value, backup_spaces: [SPACE] }, knownBackupSpaceIds: [],
  })
  assert.equal(saved.ok, true, saved.error)
  assert.deepEqual(saved.value.backup_spaces.map((space) => [space.id, space.path]), [[SPACE.id, SPACE.path]])

  const ensured = await invoke(s, 'ensure_backup_space_receiver', { spaceId: SPACE.id })
  assert.equal(ensured.ok, true, ensured.error)
  const invitation = await invoke(s, 'set_backup_space_pairing_invitation', { spaceId: SPACE.id, active: true })
  assert.equal(invitation.ok, true, invitation.error)
  const { base_url: baseUrl, pairing_code: code } = invitation.value
  assert.match(code ?? '', /\S/, 'an open invitation has a code')
  state.baseUrl = baseUrl
  // The address names the computer by its multicast DNS name, which the scratch display's
  // machine may not resolve; the receiver listens on every interface, loopback included.
  state.phone = new StandInPhone({ host: '127.0.0.1', port: Number(new URL(baseUrl).port) })
  const paired = await state.phone.pair(code)
  assert.match(paired.auth_token, /\S/)
  const { upload, finished } = await state.phone.upload(FILES)
  state.upload = upload
  assert.equal(finished.length, FILES.length)
  assert.deepEqual(finished.map((answer) => answer.status), FILES.map(() => 'verified'))

  // The page learns of the space from a fresh load, as after a start.
  await s.go(APP)
  await until('the shell frame', () => s.run('return !!document.querySelector(".desktop-shell-frame")'))
})

// The top, middle and bottom colours of each thumbnail image under `css` (rows or cards, by
// resource id), read back from the decoded picture: the thumbnail of each file, not a stand-in.
const pictures = (css, img) => state.s.run(`
  return [...document.querySelectorAll(arguments[0])].map((item) => {
    const image = item.querySelector(arguments[1])
    const seen = { id: item.dataset.resourceId, src: image ? image.getAttribute('src').slice(0, 23) : null,
      width: image && image.complete ? image.naturalWidth : 0, height: image && image.complete ? image.naturalHeight : 0 }
    if (!seen.width) return seen
    const canvas = document.createElement('canvas')
    canvas.width = seen.width
    canvas.height = seen.height
    const context = canvas.getContext('2d')
    context.drawImage(image, 0, 0)
    const at = (y) => [...context.getImageData(Math.floor(seen.width / 2), Math.floor(y * (seen.height - 1)), 1, 1).data.slice(0, 3)]
    seen.colours = [at(0.02), at(0.5), at(0.98)]
    return seen
  })`, css, img)
const near = (colour, expected, what) =>
  assert.ok(colour.every((value, i) => Math.abs(value - expected[i]) < 40), `${what}: ${colour} is not near ${expected}`)
// What a photo's thumbnail shows at its top and bottom: the gradients made above.
const PHOTO_COLOURS = {
  'res-img-0001-jpg': [[255, 165, 0], [128, 0, 128]],
  'res-img-0002-heic': [[0, 128, 128], [255, 255, 0]],
  'res-screenshot-0003-png': [[255, 255, 255], [0, 0, 128]],
}

function checkPictures(seen, what) {
  assert.deepEqual(seen.map((picture) => picture.id), FILES.map((entry) => entry.id), `${what}: newest capture first`)
  for (const picture of seen) {
    assert.equal(picture.src, 'data:image/jpeg;base64,', `${what} ${picture.id}: a JPEG data URL`)
    assert.ok(picture.width >= 160 && picture.height >= 120, `${what} ${picture.id}: ${picture.width}x${picture.height}`)
    const photoColours = PHOTO_COLOURS[picture.id]
    if (photoColours) {
      near(picture.colours[0], photoColours[0], `${what} ${picture.id} top`)
      near(picture.colours[2], photoColours[1], `${what} ${picture.id} bottom`)
    }
  }
  // The two videos' first frames: the moving ball on black, and the colour bars.
  const [ball, bars] = seen.slice(3).map((picture) => picture.colours)
  near(ball[0], [0, 0, 0], `${what} MP4 frame top`)
  assert.ok(new Set(bars.map(String)).size >= 2, `${what} MOV frame: bars of several colours ${JSON.stringify(bars)}`)
}

test('the photos grid shows a real thumbnail for every item, and so does the list', async () => {
  const s = state.s
  await until('the space in the sidebar', async () => (await count('.backup-space-nav-item')) === 1)
  await s.click('.backup-space-nav-item')
  await s.click('.topbar-tab[data-tab-id="photos"]')
  await until('five cards in the grid', async () => (await count('.photo-grid-item')) === 5, 30000)
  assert.equal(await text('.table-footer > span'), null, 'one page: no footer')
  // The cards sit below the library's tiles: thumbnails are asked for once they are on screen.
  // Entering a view scrolls it to the top at its next frame; frames come slowly on a loaded
  // machine, so the user's scroll waits for them.
  await frames()
  await scrollTo('.media-workbench')
  const grid = await untilRead('every card\'s thumbnail', () => pictures('.photo-grid-item', '.photo-grid-thumb img'),
    (seen) => seen.every((picture) => picture.width > 0), 60000)
  checkPictures(grid, 'grid')
  const titles = await s.run('return [...document.querySelectorAll(".photo-grid-title")].map((e) => e.innerText)')
  assert.deepEqual(titles, FILES.map((entry) => entry.filename))
  notBlank(await s.screenshot('library-grid'))

  await s.click('.resource-view-mode [data-radio-id="list"]')
  await until('five rows in the list', async () => (await count('.resource-row')) === 5)
  assert.equal(await count('.photo-grid'), 0)
  const list = await untilRead('every row\'s thumbnail', () => pictures('.resource-row', '.resource-thumb img'),
    (seen) => seen.every((picture) => picture.width > 0), 30000)
  checkPictures(list, 'list')
  const statuses = await s.run('return [...document.querySelectorAll(".resource-row .status-chip")].map((e) => e.innerText)')
  assert.equal(new Set(statuses).size, 1, `every row has one status: ${statuses}`)
  notBlank(await s.screenshot('library-list'))
  await s.click('.resource-view-mode [data-radio-id="grid"]')
  await until('the grid again', async () => (await count('.photo-grid-item')) === 5)
})

// The rail's <video> as the page sees it.
const RAIL_VIDEO = '.media-detail-rail .media-detail-preview video'
const player = (css) => state.s.run(`const v = document.querySelector(arguments[0]); return v && { src: v.getAttribute('src'),
  readyState: v.readyState, paused: v.paused, seeking: v.seeking, time: v.currentTime, duration: v.duration,
  error: v.error && v.error.code, width: v.videoWidth }`, css)

for (const [name, shot] of [['IMG_0004.MP4', 'library-rail-video-mp4'], ['IMG_0005.MOV', 'library-rail-video-mov']]) {
  test(`selecting ${name} plays it in the detail rail, and a seek lands`, async () => {
    const s = state.s
    const entry = byName[name]
    await s.click(`.photo-grid-item[data-resource-id="${entry.id}"]`)
    await until('the rail of the selection', async () => (await text('.media-detail-rail .media-detail-title h3')) === name)
    const ready = await until('the rail\'s player', async () => {
      const seen = await player(RAIL_VIDEO)
      return seen && seen.readyState >= 1 && seen
    }, 30000)
    assert.match(ready.src, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\//, 'served by the loopback video server')
    assert.ok(Math.abs(ready.duration - 3) < 0.3, `duration ${ready.duration}`)
    assert.equal(ready.width, 320)
    await s.click('.media-detail-rail .media-play-button')
    const first = await until('the video playing', async () => {
      const seen = await player(RAIL_VIDEO)
      return seen.readyState >= 2 && !seen.paused && seen.time > 0.2 && seen
    }, 20000)
    await until('the play button to go while it plays', async () => (await count('.media-detail-rail .media-play-button')) === 0)
    await until('its time to advance', async () => (await player(RAIL_VIDEO)).time > first.time + 0.2)
    notBlank(await s.screenshot(shot))
    await s.run('const v = document.querySelector(arguments[0]); v.pause(); v.currentTime = 1.5', RAIL_VIDEO)
    const landed = await until('the seek', async () => {
      const seen = await player(RAIL_VIDEO)
      return !seen.seeking && Math.abs(seen.time - 1.5) < 0.1 && seen.readyState >= 2 && seen
    })
    assert.equal(landed.error, null)
  })
}

// A key pressed on the focused element, as the keyboard does.
const press = (key) => wd('POST', `/session/${state.s.id}/actions`, {
  actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
})
const ESCAPE = '\uE00C'

test('the expanded preview opens from the rail and its cards, shows the larger picture, and closes', async () => {
  const s = state.s
  // The selected MOV, expanded: its player moves to the stage.
  await s.click('.media-detail-rail .photo-expand-button')
  await until('the expanded preview', async () => (await text('.expanded-media-dialog h2')) === 'IMG_0005.MOV')
  assert.equal(await s.run('return document.activeElement.getAttribute("aria-label")'), 'Close')
  const staged = await until('the stage\'s player', async () => {
    const seen = await player('.expanded-media-stage video')
    return seen && seen.readyState >= 2 && seen
  }, 20000)
  assert.match(staged.src, /^http:\/\/127\.0\.0\.1:\d+\//)
  assert.equal(await count(RAIL_VIDEO), 0, 'one player at a time')
  await s.click('.expanded-media-dialog button[aria-label="Close"]')
  await until('the preview to close', async () => (await count('.expanded-media-dialog')) === 0)

  // The JPEG from its card: the larger thumbnail of the photo, closed with Escape.
  await s.click('.photo-grid-item[data-resource-id="res-img-0001-jpg"] .photo-expand-button')
  await until('the expanded photo', async () => (await text('.expanded-media-dialog h2')) === 'IMG_0001.JPG')
  const [large] = await until('the larger picture', async () => {
    const seen = await pictures('.expanded-media-dialog', '.expanded-media-stage img')
    return seen[0].width > 320 && seen
  }, 30000)
  assert.deepEqual([large.src, large.width, large.height], ['data:image/jpeg;base64,', 640, 480], 'the photo at its own size')
  near(large.colours[0], PHOTO_COLOURS['res-img-0001-jpg'][0], 'expanded top')
  notBlank(await s.screenshot('library-expanded'))
  await press(ESCAPE)
  await until('the preview to close', async () => (await count('.expanded-media-dialog')) === 0)
  assert.equal(await s.run('return document.activeElement.closest(".photo-grid-item")?.dataset.resourceId'), 'res-img-0001-jpg',
    'focus returns to the card\'s expand button')
})

test('a cleanup the phone reports appears in the free-space view', async () => {
  const s = state.s
  await s.click('.topbar-tab[data-tab-id="freeSpace"]')
  const metric = (id) => text(`[data-metric="${id}"] strong`)
  await until('the free-space figures', async () => (await metric('both')) === '5', 20000)
  assert.equal(await metric('restore'), '0')
  assert.equal(await text('.velmora-cleanup-restore .velmora-cleanup-count'), '0 items')

  // The phone released the JPEG and the MP4 from its storage, one report each.
  for (const entry of [byName['IMG_0001.JPG'], byName['IMG_0004.MP4']]) {
    const { status, body } = await state.phone.call('POST', '/api/v1/cleanup-events', {
      upload_id: state.upload, asset_id: `asset-${entry.id}`, resource_ids: [entry.id],
      audited_at: '2024-06-01T08:00:00Z', deleted_at: '2024-06-01T08:05:00Z',
    })
    assert.equal(status, 200, JSON.stringify(body))
    assert.deepEqual([body.event.resource_count, body.event.total_bytes], [1, entry.bytes.length])
  }
  // The view's own rescan, as the user asks for it.
  await s.click('.free-space-view .velmora-release-header button')
  await untilRead('the cleanup in the view', () => metric('restore'), (value) => value === '2', 20000)
  assert.equal(await text('.global-notice-line'), 'Cleanup events loaded from receiver.')
  assert.equal(await metric('both'), '3', 'released items are no longer on both sides')
  assert.equal(await text('.velmora-cleanup-restore .velmora-cleanup-count'), '2 items')
  await frames()
  await scrollTo('.velmora-cleanup-restore')
  notBlank(await s.screenshot('library-free-space-cleanup'))

  // Its review opens the library on what is now only on this computer.
  await s.click('.velmora-cleanup-review')
  await until('the photos view, filtered', async () => (await count('main.view-photos .photo-grid-item')) === 2, 20000)
  const shown = await s.run('return [...document.querySelectorAll(".photo-grid-item")].map((e) => e.dataset.resourceId)')
  assert.deepEqual(shown, ['res-img-0001-jpg', 'res-img-0004-mp4'])
  assert.equal(await text('.media-filter-summary'), 'Location: Only on computer')
})

await runTests('library window')
