// The desktop settings as the front end holds them: defaults, normalization and the space helpers
// that normalization and the space flows share.

export const NOT_SELECTED = 'Not selected'
export const ARCHIVE_RULES = ['yyyy-mm', 'yyyy', 'flat']

export function nowTimestamp() {
  return new Date().toISOString()
}

export function defaultDesktopSettings(currentBackupFolder = '') {
  const root = currentBackupFolder && currentBackupFolder !== NOT_SELECTED ? currentBackupFolder : ''
  return {
    backup_root: root,
    backup_root_confirmed: false,
    backup_spaces: [],
    launch_at_login: true,
    launch_at_login_configured: false,
    start_receiver_on_open: true,
    keep_receiver_available_from_tray: true,
    warn_before_sleep_interrupts: true,
    show_platform_permission_hints: true,
    transfer_parallelism: 6,
    retry_policy: 'balanced',
    bandwidth_policy: 'auto',
    archive_rule: 'yyyy-mm',
    hide_kestrova_metadata: true,
    diagnostics_retention_days: 1,
  }
}

const asText = (value) => (value === null || value === undefined ? '' : String(value))

export function folderKey(path) {
  return asText(path).trim().replace(/[/\\]+$/, '').toLocaleLowerCase()
}

// The first space other than `exceptID` whose folder is the same as `path`.
export function findSpaceUsingFolder(spaces, path, exceptID = '') {
  const key = folderKey(path)
  if (!key) return null
  return spaces.find((space) => space.id !== exceptID && folderKey(space.path) === key) ?? null
}

export function defaultName(path) {
  const parts = asText(path).split(/[/\\]/).filter((part) => part !== '')
  return parts.length > 0 ? parts[parts.length - 1] : 'New backup space'
}

export function createID(seed) {
  const text = `${asText(seed).trim()}-${Date.now()}-${Math.random().toString(16).slice(2)}`
  let h = 0
  for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0
  return `space-${h.toString(16).padStart(8, '0')}`
}

export function normalizeSettings(input, currentBackupFolder = '') {
  const defaults = defaultDesktopSettings(currentBackupFolder)
  const source = input && typeof input === 'object' ? input : {}
  const root = asText(source.backup_root ?? defaults.backup_root).trim()
  const now = nowTimestamp()
  const spaces = []
  const list = Array.isArray(source.backup_spaces) ? source.backup_spaces : []
  list.forEach((space, position) => {
    const path = asText(space?.path).trim()
    if (!path) return
    const id = asText(space.id).trim()
    const name = asText(space.name).trim()
    const createdAt = asText(space.created_at).trim()
    const updatedAt = asText(space.updated_at).trim()
    spaces.push({
      id: id || createID(`${path}-${position}`),
      name: name || defaultName(path),
      path,
      created_at: createdAt || now,
      updated_at: updatedAt || now,
    })
  })
  if (spaces.length === 0 && Boolean(source.backup_root_confirmed) && root) {
    spaces.push({ id: createID(`legacy-${root}`), name: defaultName(root), path: root, created_at: now, updated_at: now })
  }
  return {
    backup_root: spaces.length > 0 ? spaces[0].path : root,
    backup_root_confirmed: spaces.length > 0 ? true : Boolean(source.backup_root_confirmed) && root !== '',
    backup_spaces: spaces,
    launch_at_login: source.launch_at_login === undefined || source.launch_at_login === null ? defaults.launch_at_login : Boolean(source.launch_at_login),
    launch_at_login_configured: Boolean(source.launch_at_login_configured),
    start_receiver_on_open: Boolean(source.start_receiver_on_open),
    keep_receiver_available_from_tray: true,
    warn_before_sleep_interrupts: Boolean(source.warn_before_sleep_interrupts),
    show_platform_permission_hints: true,
    transfer_parallelism: 6,
    retry_policy: 'balanced',
    bandwidth_policy: 'auto',
    archive_rule: ARCHIVE_RULES.includes(source.archive_rule) ? source.archive_rule : 'yyyy-mm',
    hide_kestrova_metadata: true,
    diagnostics_retention_days: 1,
  }
}
