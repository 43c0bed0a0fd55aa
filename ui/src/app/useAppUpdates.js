// Signed application updates: one check after each successful start-up and on demand, and the
// install that ends in a restart.
import { ref } from 'vue'
import { errorText } from '../bridge.js'

const UPDATE_ERROR_CODES = ['not_configured', 'no_pending_update', 'transfer_active', 'network_error', 'update_failed', 'state_unavailable']

export function updateErrorCode(error) {
  const code = errorText(error).trim()
  return UPDATE_ERROR_CODES.includes(code) ? code : 'update_failed'
}

const PREVIEW_RESULT = { configured: false, channel: 'development', currentVersion: '1.0.0', availableVersion: null, notes: null, publishedAt: null }

// ctx: canUseRuntime, invoke
export function useAppUpdates(ctx) {
  const appUpdateState = ref('idle')
  const appUpdateErrorCode = ref('')
  const appUpdateChannel = ref('development')
  const appUpdateCurrentVersion = ref('1.0.0')
  const appUpdateAvailableVersion = ref('')

  async function checkForAppUpdate() {
    if (appUpdateState.value === 'checking' || appUpdateState.value === 'installing') return
    appUpdateState.value = 'checking'
    appUpdateErrorCode.value = ''
    try {
      const result = ctx.canUseRuntime() ? await ctx.invoke('check_for_app_update') : PREVIEW_RESULT
      appUpdateCurrentVersion.value = result.currentVersion
      appUpdateAvailableVersion.value = result.availableVersion ?? ''
      appUpdateChannel.value = result.channel
      if (!result.configured) appUpdateState.value = 'unavailable'
      else appUpdateState.value = result.availableVersion ? 'available' : 'current'
    } catch (error) {
      appUpdateState.value = 'error'
      appUpdateErrorCode.value = updateErrorCode(error)
    }
  }

  async function installAppUpdate() {
    const retryAfterTransfer = appUpdateState.value === 'error' && appUpdateErrorCode.value === 'transfer_active' && appUpdateAvailableVersion.value !== ''
    if (appUpdateState.value !== 'available' && !retryAfterTransfer) return
    appUpdateState.value = 'installing'
    appUpdateErrorCode.value = ''
    try {
      await ctx.invoke('install_app_update')
    } catch (error) {
      appUpdateState.value = 'error'
      appUpdateErrorCode.value = updateErrorCode(error)
    }
  }

  return { appUpdateState, appUpdateErrorCode, appUpdateChannel, appUpdateCurrentVersion, appUpdateAvailableVersion, checkForAppUpdate, installAppUpdate }
}
