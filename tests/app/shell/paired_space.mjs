// One backup space on the scratch home, its receiver started by the application, and a stand-in
// phone paired with it that has uploaded two small photos, so the views show real data.
import { execFileSync } from 'node:child_process'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { StandInPhone, phoneFile } from '../../support/stand_in_phone.mjs'
import { home, scratch, invoke, until, APP, session, state } from './webdriver_harness.mjs'

export const SPACE_ID = 'space-family'
export const SPACE_NAME = 'Family Photos'
export const spaceFolder = join(scratch, SPACE_NAME)
export const settingsFile = join(home, 'Pictures/Kestrova Library/settings/desktop-settings.json')
export const receiverLog = join(spaceFolder, '.kestrova/logs/receiver.log')

// The settings of a home that has chosen `spaceFolder` as its one backup space (what the first
// run's folder chooser leaves behind).
export function writeOneSpaceSettings(extra = {}) {
  mkdirSync(spaceFolder, { recursive: true })
  mkdirSync(join(settingsFile, '..'), { recursive: true })
  writeFileSync(settingsFile, JSON.stringify({
    backup_root: spaceFolder, backup_root_confirmed: true, archive_rule: 'yyyy-mm',
    backup_spaces: [{ id: SPACE_ID, name: SPACE_NAME, path: spaceFolder }], ...extra,
  }))
}

// A real JPEG of `width`×`height`, so thumbnails and previews have something to draw.
export function jpeg(name, width = 640, height = 480, colours = 'skyblue-darkorange') {
  return phoneFile(name, 'image/jpeg', execFileSync('convert', ['-size', `${width}x${height}`, `gradient:${colours}`, 'jpg:-']))
}

export async function loadApp(s) {
  await s.go(APP)
  await until('the shell frame', () => s.run('return !!document.querySelector(".desktop-shell-frame")'))
}

// The space's local status as the front end reads it.
export async function spaceStatus(s) {
  const answer = await invoke(s, 'backup_space_local_statuses', { spaceIds: [SPACE_ID] })
  if (!answer.ok) throw new Error(answer.error)
  return answer.value.find((status) => status.id === SPACE_ID)
}

// Waits for the application to run the space's receiver, opens a pairing invitation and pairs
// a stand-in phone with its code over the loopback address.
export async function pairPhone(s) {
  const status = await until('the space receiver', async () => {
    const found = await spaceStatus(s)
    return found?.receiver_running && found.receiver_port ? found : null
  }, 30000)
  const invitation = await invoke(s, 'set_backup_space_pairing_invitation', { spaceId: SPACE_ID, active: true })
  if (!invitation.ok) throw new Error(invitation.error)
  const phone = new StandInPhone({ host: '127.0.0.1', port: status.receiver_port })
  await phone.pair(invitation.value.pairing_code)
  await invoke(s, 'set_backup_space_pairing_invitation', { spaceId: SPACE_ID, active: false })
  return phone
}

export const TWO_PHOTOS = () => [jpeg('IMG_0101.JPG'), jpeg('IMG_0102.JPG', 480, 640, 'seagreen-khaki')]

// The application started afresh on the one space (kept in `state.s` for the runner), its page
// loaded and a stand-in phone paired with the space.
export async function startPairedSpace() {
  writeOneSpaceSettings()
  state.s = await session()
  await loadApp(state.s)
  return { s: state.s, phone: await pairPhone(state.s) }
}
