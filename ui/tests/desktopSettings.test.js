import { describe, expect, it, vi } from 'vitest'
import { createID, defaultName, findSpaceUsingFolder, folderKey, normalizeSettings } from '../src/app/desktopSettings.js'

describe('normalizeSettings', () => {
  it('drops spaces without a path and fills missing id, name and times', () => {
    const out = normalizeSettings({
      backup_spaces: [
        { id: ' a ', name: '  ', path: ' /srv/photos/Family/ ', created_at: '', updated_at: 'x', volume_uuid: [1, 2] },
        { id: 'b', name: 'B', path: '   ' },
        { path: 'D:\\Phone' },
      ],
    })
    expect(out.backup_spaces).toHaveLength(2)
    const [first, second] = out.backup_spaces
    expect(first).toEqual({ id: 'a', name: 'Family', path: '/srv/photos/Family/', created_at: expect.stringMatching(/Z$/), updated_at: 'x' })
    expect(second.id).toMatch(/^space-[0-9a-f]{8}$/)
    expect(second.name).toBe('Phone')
    expect(out.backup_root).toBe('/srv/photos/Family/')
    expect(out.backup_root_confirmed).toBe(true)
  })

  it('turns a confirmed root without spaces into one legacy space', () => {
    const out = normalizeSettings({ backup_root: ' /srv/Archive ', backup_root_confirmed: true, backup_spaces: [] })
    expect(out.backup_spaces).toEqual([{ id: expect.stringMatching(/^space-/), name: 'Archive', path: '/srv/Archive', created_at: expect.any(String), updated_at: expect.any(String) }])
  })

  it('forces the fixed policies whatever the native side sends', () => {
    const out = normalizeSettings({
      transfer_parallelism: 2, retry_policy: 'eager', bandwidth_policy: 'cap', diagnostics_retention_days: 9,
      keep_receiver_available_from_tray: false, show_platform_permission_hints: false, hide_kestrova_metadata: false,
      archive_rule: 'weekly', launch_at_login: false,
    })
    expect(out).toMatchObject({
      transfer_parallelism: 6, retry_policy: 'balanced', bandwidth_policy: 'auto', diagnostics_retention_days: 1,
      keep_receiver_available_from_tray: true, show_platform_permission_hints: true, hide_kestrova_metadata: true,
      archive_rule: 'yyyy-mm', launch_at_login: false, start_receiver_on_open: false, warn_before_sleep_interrupts: false,
      backup_root_confirmed: false,
    })
    expect(Object.keys(out)).toEqual(Object.keys(normalizeSettings({})))
    expect(normalizeSettings({}).launch_at_login).toBe(true)
    expect(normalizeSettings({ archive_rule: 'flat' }).archive_rule).toBe('flat')
  })
})

describe('space helpers', () => {
  it('compares folders without case and trailing separators', () => {
    expect(folderKey('  /Srv/Photos// ')).toBe('/srv/photos')
    const spaces = [{ id: 'a', path: '/srv/Photos' }, { id: 'b', path: '/srv/other' }]
    expect(findSpaceUsingFolder(spaces, '/SRV/photos/')?.id).toBe('a')
    expect(findSpaceUsingFolder(spaces, '/srv/photos', 'a')).toBeNull()
    expect(findSpaceUsingFolder(spaces, '   ')).toBeNull()
  })

  it.each([['/a/b/', 'b'], ['C:\\x\\Photos', 'Photos'], ['/', 'New backup space'], ['', 'New backup space']])('defaultName(%j) = %s', (path, name) => {
    expect(defaultName(path)).toBe(name)
  })

  it('hashes seed, time and randomness into an eight-digit id', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000000)
    vi.spyOn(Math, 'random').mockReturnValue(0.5)
    const text = 'x-1700000000000-8'
    let h = 0
    for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 2 ** 32
    expect(createID(' x ')).toBe(`space-${h.toString(16).padStart(8, '0')}`)
    vi.restoreAllMocks()
  })
})
