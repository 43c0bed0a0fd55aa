// Small wrappers around the system: opening files and folders, system settings, the download
// page, and the clipboard.
import { ref } from 'vue'
import { classifyError } from './errors.js'

export const PREVIEW_NOTICE = 'This browser preview is for reviewing the interface. Desktop features run inside Kestrova Desktop.'
export const COPY_FLASH_MS = 1600

// ctx: canUseRuntime, invoke, translate, withTask, setNotice, clearError, handleError
export function useSystemCommands(ctx) {
  const opensInFlight = new Set()
  const flashedControl = ref('')
  let flashTimer = null

  async function openPath(label, path, folder = true, resourceContext = undefined) {
    if (!ctx.canUseRuntime()) {
      ctx.setNotice(ctx.translate(PREVIEW_NOTICE))
      return
    }
    const command = folder ? 'open_filesystem_path' : 'open_filesystem_file'
    const key = `${command}:${path}`
    if (opensInFlight.has(key)) return
    opensInFlight.add(key)
    try {
      await ctx.invoke(command, { path })
      ctx.setNotice(ctx.translate('{label} opened.', { label: ctx.translate(label) }))
      ctx.clearError()
    } catch (error) {
      if (resourceContext && classifyError(error) === 'missing-folder') {
        ctx.handleError(error, 'The original file is not available at its recorded backup location.', 'missing-resource', {
          resourceName: resourceContext.resourceName, resourcePath: resourceContext.resourcePath, fingerprintDetail: resourceContext.resourcePath,
        })
      } else ctx.handleError(error)
    } finally {
      opensInFlight.delete(key)
    }
  }

  async function copyText(label, text) {
    const shown = ctx.translate(label)
    try {
      await navigator.clipboard.writeText(text)
      ctx.setNotice(ctx.translate('{label} copied.', { label: shown }))
      return true
    } catch {
      ctx.setNotice(ctx.translate('Unable to copy {label}.', { label: shown.toLocaleLowerCase() }))
      return false
    }
  }

  async function copyTextWithFlash(key, label, text) {
    if (!(await copyText(label, text))) return false
    if (flashTimer !== null) clearTimeout(flashTimer)
    flashedControl.value = key
    flashTimer = setTimeout(() => {
      flashTimer = null
      flashedControl.value = ''
    }, COPY_FLASH_MS)
    return true
  }

  function cancelCopyFlash() {
    if (flashTimer !== null) clearTimeout(flashTimer)
    flashTimer = null
  }

  async function openPlatformSettings(panel) {
    if (!ctx.canUseRuntime()) return
    await ctx.withTask(ctx.translate('Opening system settings'), async () => {
      try {
        await ctx.invoke('open_platform_settings', { panel })
        ctx.clearError()
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function openMobileDownloads() {
    if (!ctx.canUseRuntime()) return
    try {
      await ctx.invoke('open_kestrova_downloads')
    } catch (error) {
      ctx.handleError(error)
    }
  }

  return { flashedControl, openPath, copyText, copyTextWithFlash, cancelCopyFlash, openPlatformSettings, openMobileDownloads }
}
