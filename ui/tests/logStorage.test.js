// The log storage of the settings view against odd answers: a null summary and no known folder.
import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { useLogStorage } from '../src/app/useLogStorage.js'

function context({ summary = null, root = '', check = null } = {}) {
  return {
    canUseRuntime: () => true,
    invoke: vi.fn(async () => summary),
    translate: (key) => key,
    language: ref('en'),
    handleError: vi.fn(),
    showSettingsActionNotice: vi.fn(),
    openPath: vi.fn(async () => true),
    environmentCheck: () => check,
    backupRoot: () => root,
  }
}

describe('log storage', () => {
  it('shows a null summary as an unresolved empty folder instead of breaking', async () => {
    const ctx = context()
    const storage = useLogStorage(ctx)
    await storage.loadLogStorageSummary(true)
    expect(ctx.handleError).not.toHaveBeenCalled()
    expect([storage.logStoragePathText.value, storage.logStorageSizeLabel.value]).toEqual(['~/.kestrova/logs', '0 B'])
  })

  it.each([
    ['', null, null],
    ['/srv/one/', null, '/srv/one/.kestrova/logs'],
    ['', { logs_directory: '/x/.kestrova/logs' }, '/x/.kestrova/logs'],
  ])('opens the logs folder of root %j and check %j: %j', async (root, check, expected) => {
    const ctx = context({ root, check })
    await useLogStorage(ctx).openLogs()
    if (expected) expect(ctx.openPath).toHaveBeenCalledWith('logs folder', expected)
    else {
      expect(ctx.openPath).not.toHaveBeenCalled()
      expect(ctx.showSettingsActionNotice).toHaveBeenCalledWith('Run checks to resolve path')
    }
  })
})
