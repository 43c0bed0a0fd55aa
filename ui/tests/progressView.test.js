// The progress view in Chinese: every text of its panels goes through the catalogue, also those
// a panel would otherwise fill in with its English fallbacks.
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { ref } from 'vue'
import BackupSpaceProgressView from '../src/components/BackupSpaceProgressView.vue'
import { useTransferMonitor } from '../src/app/useTransferMonitor.js'
import { formatBytes, formatCount, formatDuration, formatSpeed } from '../src/i18n/formatters.js'
import { localStatus } from './support/fixtures.js'
import { strictTranslate } from './support/strictTranslate.js'

describe('progress view', () => {
  it.each(['zh-Hans', 'zh-Hant'])('shows no English log-panel text in %s', (language) => {
    const status = localStatus('s1', { device_count: 1 })
    const translate = strictTranslate(language)
    const monitor = useTransferMonitor({ statusFor: () => status, networkDiagnostics: ref(null), translate, formatBytes, formatCount, formatSpeed, formatDuration })
    const wrapper = mount(BackupSpaceProgressView, {
      props: {
        space: { id: 's1', name: 'One', path: '/srv/one' }, status, monitor, language, translate,
        logLines: ['[2024-05-01T10:00:00Z] INFO receiver.upload: chunk stored', '[2024-05-01T10:00:01Z] WARN receiver.pair: retry'],
      },
    })
    const text = wrapper.text()
    for (const english of ['Local time', 'Sensitive fields', 'Info', 'Warning', 'Error', 'Debug', 'Level']) expect(text).not.toContain(english)
  })
})
