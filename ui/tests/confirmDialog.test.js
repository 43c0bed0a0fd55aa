import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import KsConfirmDialog from '../src/components/KsConfirmDialog.vue'

const props = {
  dialogID: 'delete-backup-space', eyebrow: 'Backup space', title: 'Remove this backup space from Kestrova?',
  detail: 'Only the record goes.', details: [{ label: 'Name', value: 'Photos' }], cancelLabel: 'Cancel', confirmLabel: 'Remove from Kestrova',
}

describe('KsConfirmDialog', () => {
  let wrapper
  afterEach(() => {
    wrapper?.unmount()
    document.body.innerHTML = ''
  })

  async function open(extra = {}) {
    const opener = document.createElement('button')
    document.body.append(opener)
    opener.focus()
    wrapper = mount(KsConfirmDialog, { props: { ...props, ...extra }, attachTo: document.body })
    await nextTick()
    await nextTick()
    return opener
  }

  it('focuses cancel, keeps Tab inside and returns focus when removed', async () => {
    const opener = await open()
    const [cancel, confirm] = wrapper.findAll('button').map((w) => w.element)
    expect(document.activeElement).toBe(cancel)
    const dialog = wrapper.get('section')
    expect(dialog.attributes('aria-labelledby')).toBe('delete-backup-space-title')
    await dialog.trigger('keydown', { key: 'Tab' })
    expect(document.activeElement).toBe(confirm)
    await dialog.trigger('keydown', { key: 'Tab' })
    expect(document.activeElement).toBe(cancel)
    await dialog.trigger('keydown', { key: 'Tab', shiftKey: true })
    expect(document.activeElement).toBe(confirm)
    wrapper.unmount()
    wrapper = null
    expect(document.activeElement).toBe(opener)
  })

  it('cancels by Escape, backdrop and button, and stops Escape at the dialog', async () => {
    await open()
    let outside = 0
    document.addEventListener('keydown', () => { outside += 1 }, { once: true })
    await wrapper.get('section').trigger('keydown', { key: 'Escape' })
    await wrapper.get('.modal-backdrop').trigger('click')
    await wrapper.get('section').trigger('click')
    await wrapper.get('button.secondary').trigger('click')
    await wrapper.get('button.danger').trigger('click')
    expect(wrapper.emitted('cancel')).toHaveLength(3)
    expect(wrapper.emitted('confirm')).toHaveLength(1)
    expect(outside).toBe(0)
  })

  it('cannot be dismissed while working and keeps focus on the dialog', async () => {
    await open({ isWorking: true })
    const dialog = wrapper.get('section')
    expect(document.activeElement).toBe(dialog.element)
    await dialog.trigger('keydown', { key: 'Escape' })
    await wrapper.get('.modal-backdrop').trigger('click')
    expect(wrapper.emitted('cancel')).toBeUndefined()
    expect(document.activeElement).toBe(dialog.element)
    expect(wrapper.findAll('button').every((b) => b.element.disabled)).toBe(true)
    expect(wrapper.find('.confirm-dialog-working-spinner').exists()).toBe(true)
    await dialog.trigger('keydown', { key: 'Tab' })
    expect(document.activeElement).toBe(dialog.element)
  })
})
