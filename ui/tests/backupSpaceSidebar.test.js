// The sidebar's search (normalized tokens, marking, keys) and the draft form's keys while a task runs.
import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import BackupSpaceSidebar from '../src/components/BackupSpaceSidebar.vue'
import BackupSpaceDraftForm from '../src/components/BackupSpaceDraftForm.vue'
import { highlightPieces, normalizeSearchText, searchBackupSpaces, searchTokens } from '../src/app/backupSpaceSearch.js'
import { locationLabel } from '../src/app/views.js'
import { space } from './support/fixtures.js'

const receiverLabel = (entry) => (entry.id === 's2' ? 'Receiving' : 'Waiting for device')
const LABELS = {
  navigation: 'nav', privacy: 'privacy', mobileDownload: 'app', list: 'list', spaces: 'Backup Spaces', add: 'Add', details: (name) => name,
  backupSpace: 'Backup space', path: 'Path', networkReady: 'ready', settings: 'Settings', search: 'Search backup spaces', searchHelp: 'help',
  searchShortcut: 'Ctrl K', searchShortcutAria: 'Control+K', searchShortcutHint: 'hint', clearSearch: 'clear', clearSearchAction: 'Clear search',
  noResults: (query) => `none for ${query}`, resultSummary: (matched, total) => `${matched} of ${total}`, results: 'Results', draft: {},
}

let wrapper
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

function mountSidebar(spaces) {
  wrapper = mount(BackupSpaceSidebar, {
    attachTo: document.body,
    props: { spaces, selectedID: spaces[0]?.id ?? '', labels: LABELS, locationLabel, receiverLabel },
  })
  return wrapper
}

const names = () => wrapper.findAll('.backup-space-nav-name').map((node) => node.text())
const marks = () => wrapper.findAll('.backup-space-nav-item mark').map((node) => node.text())

describe('search text', () => {
  it('normalizes by NFKC, case and white space', () => {
    expect(normalizeSearchText('  ＰＨＯＴＯＳ \t archive\u3000 ')).toBe('photos archive')
    expect(searchTokens('  PHOTOS   archive ')).toEqual(['photos', 'archive'])
    expect(searchTokens(' \n ')).toEqual([])
  })

  it('matches every token in name, folder or status, in list order with positions', () => {
    const spaces = [space('s1', '/srv/Backups/archive', 'Photos'), space('s2', '/srv/photos/travel', 'Travel'), space('s3', '/x/y', 'Other')]
    const found = searchBackupSpaces(spaces, searchTokens('photo'), locationLabel, receiverLabel)
    expect(found.map(({ space: entry, index }) => [entry.id, index])).toEqual([['s1', 0], ['s2', 1]])
    expect(searchBackupSpaces(spaces, searchTokens('receiving travel'), locationLabel, receiverLabel).map((entry) => entry.space.id)).toEqual(['s2'])
  })

  it('marks pieces that equal a token, longest token first, and takes regular-expression characters literally', () => {
    expect(highlightPieces('Photos archive', [])).toEqual([{ text: 'Photos archive', marked: false }])
    expect(highlightPieces('Photo photos', ['photos', 'photo'])).toEqual([
      { text: 'Photo', marked: true }, { text: ' ', marked: false }, { text: 'photos', marked: true },
    ])
    expect(highlightPieces('a (.* b', ['(.*'])).toEqual([{ text: 'a ', marked: false }, { text: '(.*', marked: true }, { text: ' b', marked: false }])
  })
})

describe('sidebar', () => {
  it('numbers ten spaces 01 to 10 and keeps the number while a search leaves only the tenth', async () => {
    mountSidebar(Array.from({ length: 10 }, (_, i) => space(`s${i + 1}`, `/srv/space-${i + 1}`, i === 9 ? 'Tenth' : `Space ${i + 1}`)))
    expect(wrapper.findAll('.backup-space-nav-number').map((node) => node.text())).toEqual(['01', '02', '03', '04', '05', '06', '07', '08', '09', '10'])
    await wrapper.get('input[type="search"]').setValue('TENTH')
    expect(wrapper.findAll('.backup-space-nav-number').map((node) => node.text())).toEqual(['10'])
    expect(wrapper.get('.sidebar-search').classes()).toContain('is-searching')
    expect(wrapper.get('.sidebar-spaces-title').text()).toBe('Results · 1/10')
    expect(wrapper.get('#backup-space-search-status').text()).toBe('1 of 10')
  })

  it('finds Photos in Backups/archive for "  PHOTOS   archive " and marks both words', async () => {
    mountSidebar([space('s1', '/srv/Travel', 'Travel'), space('s2', '/home/a/Backups/archive', 'Photos')])
    await wrapper.get('input[type="search"]').setValue('  PHOTOS   archive ')
    expect(names()).toEqual(['Photos'])
    expect(marks()).toEqual(['Photos', 'archive'])
  })

  it('selects the first match in list order on Enter, and nothing without a match', async () => {
    mountSidebar([space('s1', '/srv/a', 'Beta photos'), space('s2', '/srv/b', 'Alpha photos')])
    const field = wrapper.get('input[type="search"]')
    await field.setValue('photos')
    await field.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('select')).toEqual([[expect.objectContaining({ id: 's1' })]])
    await field.setValue('nothing here')
    await field.trigger('keydown', { key: 'Enter' })
    expect(wrapper.emitted('select')).toHaveLength(1)
    expect(wrapper.get('.sidebar-search-empty').text()).toContain('none for nothing here')
  })

  it('filters a space added while a search stands', async () => {
    mountSidebar([space('s1', '/srv/a', 'Alpha')])
    await wrapper.get('input[type="search"]').setValue('beta')
    expect(names()).toEqual([])
    await wrapper.setProps({ spaces: [space('s1', '/srv/a', 'Alpha'), space('s2', '/srv/b', 'Beta')] })
    expect(names()).toEqual(['Beta'])
  })

  it('focuses the search on Ctrl+K or Meta+K from another input, not with Shift or Alt', async () => {
    mountSidebar([space('s1', '/srv/a', 'Alpha')])
    const other = document.createElement('input')
    document.body.append(other)
    const press = (init) => {
      other.focus()
      const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
      other.dispatchEvent(event)
      return event
    }
    expect(press({ key: 'k', ctrlKey: true, shiftKey: true }).defaultPrevented).toBe(false)
    expect(document.activeElement).toBe(other)
    expect(press({ key: 'K', ctrlKey: true, altKey: true }).defaultPrevented).toBe(false)
    expect(press({ key: 'K', metaKey: true }).defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(wrapper.get('input[type="search"]').element)
    wrapper.unmount()
    wrapper = null
    expect(press({ key: 'k', ctrlKey: true }).defaultPrevented).toBe(false)
  })

  it('shows no search block and a count of 0 without spaces', () => {
    mountSidebar([])
    expect(wrapper.find('.sidebar-search').exists()).toBe(false)
    expect(wrapper.get('.sidebar-spaces-title').text()).toBe('Backup Spaces · 0')
  })
})

describe('draft form', () => {
  const labels = { title: 'Add', folder: 'Folder', name: 'Name', placeholder: '', noteTitle: '', noteDetail: '', save: 'Save', cancel: 'Cancel' }

  it('ignores Escape and disables every control while a task runs, and cancels on Escape otherwise', async () => {
    wrapper = mount(BackupSpaceDraftForm, { attachTo: document.body, props: { draftName: 'Photos', location: 'a/b', isWorking: true, labels } })
    await nextTick()
    const form = document.getElementById('backup-space-draft')
    const escape = () => form.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    escape()
    expect(wrapper.emitted('cancel')).toBeUndefined()
    expect([...form.querySelectorAll('button, input')].every((control) => control.disabled)).toBe(true)
    expect(document.activeElement).not.toBe(form.querySelector('input'))
    await wrapper.setProps({ isWorking: false })
    await nextTick()
    expect(document.activeElement).toBe(form.querySelector('input'))
    escape()
    expect(wrapper.emitted('cancel')).toHaveLength(1)
  })
})
