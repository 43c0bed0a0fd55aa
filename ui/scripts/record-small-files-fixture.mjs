// Records what the progress view reads during a real upload: the desktop's command table
// (kestrova-invoke) runs the receiver of one backup space on a scratch home, a stand-in phone
// pairs and sends many small photos one after another, and `backup_space_local_statuses` is
// asked once a second, as the window does. Each answer is written with the moment it came back,
// so a test can replay the sequence with the same clock.
//
// Usage (after building build/bin/kestrova-invoke):
//   node scripts/record-small-files-fixture.mjs [FILES] [PAUSE_MS]
// Writes tests/fixtures/receiver-upload/small-files.json, one poll per line. Binds a receiver
// port (8765-8795): run it under the window lock.
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs'
import { hostname, tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { StandInPhone, phoneFile } from '../../tests/support/stand_in_phone.mjs'

const ROOT = fileURLToPath(new URL('../../', import.meta.url))
const OUT = fileURLToPath(new URL('../tests/fixtures/receiver-upload/small-files.json', import.meta.url))
const [fileCount = '42', pauseMs = '250'] = process.argv.slice(2)

const SPACE_ID = 'space-family'
const home = mkdtempSync(join(tmpdir(), 'kestrova-record-'))
const spaceFolder = join(home, 'Family Photos')
const settingsFile = join(home, 'Pictures/Kestrova Library/settings/desktop-settings.json')
mkdirSync(spaceFolder, { recursive: true })
mkdirSync(join(settingsFile, '..'), { recursive: true })
writeFileSync(settingsFile, JSON.stringify({
  backup_root: spaceFolder, backup_root_confirmed: true, archive_rule: 'yyyy-mm',
  backup_spaces: [{ id: SPACE_ID, name: 'Family Photos', path: spaceFolder }],
}))

const table = spawn(join(ROOT, 'build/bin/kestrova-invoke'), [], {
  env: {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share'), XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'), ASAN_OPTIONS: 'detect_leaks=0',
  },
  stdio: ['pipe', 'pipe', 'ignore'],
})
const answers = []
const waiting = []
createInterface({ input: table.stdout }).on('line', (line) => {
  const next = waiting.shift()
  if (next) next(JSON.parse(line))
  else answers.push(line)
})

// One command at a time, in order, as the table reads them.
let queue = Promise.resolve()
function invoke(command, args = {}) {
  const run = queue.then(() => new Promise((resolve) => {
    waiting.push(resolve)
    table.stdin.write(`${JSON.stringify({ command, args })}\n`)
  }))
  queue = run.catch(() => {})
  return run.then((answer) => {
    if ('error' in answer) throw new Error(`${command}: ${answer.error}`)
    return answer.ok
  })
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
// The scratch home and this machine's name would differ per run.
const scrub = (value) => JSON.parse(JSON.stringify(value).replaceAll(home, '/home/alice')
  .replaceAll(`//${hostname().toLowerCase()}.local:`, '//alices-desktop.local:'))

try {
  await invoke('ensure_backup_space_receiver', { spaceId: SPACE_ID })
  let status = null
  for (let i = 0; i < 100 && !status?.receiver_port; i += 1) {
    status = (await invoke('backup_space_local_statuses')).find((entry) => entry.id === SPACE_ID)
    if (!status?.receiver_port) await sleep(100)
  }
  const invitation = await invoke('set_backup_space_pairing_invitation', { spaceId: SPACE_ID, active: true })
  const phone = new StandInPhone({ host: '127.0.0.1', port: status.receiver_port })
  await phone.pair(invitation.pairing_code)
  await invoke('set_backup_space_pairing_invitation', { spaceId: SPACE_ID, active: false })

  // Small photos of a few hundred KiB, announced together and sent one after another.
  const files = Array.from({ length: Number(fileCount) }, (_, i) => {
    const name = `IMG_${String(1001 + i).padStart(4, '0')}.JPG`
    return phoneFile(name, 'image/jpeg', 150 * 1024 + ((i * 7919) % (200 * 1024)))
  })
  const polls = []
  const started = Date.now()
  let sending = true
  const poller = (async () => {
    // The window's one-second poll, until a few polls after the last file is in.
    let after = 0
    while (sending || after < 3) {
      if (!sending) after += 1
      const asked = Date.now()
      const list = await invoke('backup_space_local_statuses')
      polls.push({ at: new Date().toISOString(), askedAfterMs: asked - started, statuses: scrub(list) })
      await sleep(Math.max(0, 1000 - (Date.now() - asked)))
    }
  })()
  const upload = await phone.manifest(files)
  for (const entry of files) {
    await sleep(Number(pauseMs))
    await phone.sendChunks(upload, entry)
    await phone.ok(phone.finish(upload, entry), `finish ${entry.filename}`)
  }
  sending = false
  await poller
  const lines = polls.map((poll) => JSON.stringify(poll))
  writeFileSync(OUT, `{"files": ${files.length}, "polls": [\n${lines.join(',\n')}\n]}\n`)
  console.log(`recorded ${polls.length} polls of ${files.length} files in ${Date.now() - started} ms`)
} finally {
  table.stdin.end()
  await new Promise((resolve) => table.on('exit', resolve))
  rmSync(home, { recursive: true, force: true })
}
