// This window's session on the selected space's receiver (the bearer token stays on the native
// side) and the receiver's list of paired devices. An authorization answer that arrives after a
// reset or a newer authorization is dropped.
import { computed, ref } from 'vue'

export const DESKTOP_CLIENT_ID = 'desktop-ui'

// ctx: invoke, translate, withOptionalTask, setNotice, clearError, handleError, currentReceiverURL (ref),
// pairedDeviceCount (ref), snapshot (the last library snapshot's source), refreshLibrary and
// clearMediaLibrarySession (when the library is there)
export function useDesktopSession(ctx) {
  const desktopAuthorized = ref(false)
  const desktopAuthorizedBackupSpaceID = ref('')
  const deviceRows = ref([])
  const receiverDevicesLoaded = ref(false)
  const phoneDeviceRows = computed(() => deviceRows.value.filter((row) => String(row?.client_device_id ?? '').trim() !== DESKTOP_CLIENT_ID))
  let generation = 0

  function resetReceiverAuthorization() {
    generation += 1
    desktopAuthorized.value = false
    desktopAuthorizedBackupSpaceID.value = ''
    deviceRows.value = []
    receiverDevicesLoaded.value = false
    ctx.pairedDeviceCount.value = 0
  }

  async function loadReceiverDevices(notify = true, interactive = notify) {
    await ctx.withOptionalTask(ctx.translate('Loading paired devices'), interactive, async () => {
      try {
        const result = await ctx.invoke('receiver_devices', { baseUrl: ctx.currentReceiverURL.value })
        deviceRows.value = Array.isArray(result?.devices) ? result.devices : []
        receiverDevicesLoaded.value = true
        ctx.pairedDeviceCount.value = phoneDeviceRows.value.length
        ctx.clearError()
        if (notify) ctx.setNotice(ctx.translate('Paired devices loaded from receiver.'))
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function authorizeBackupSpaceDesktop(spaceId, notify = false, interactive = notify) {
    const id = String(spaceId ?? '').trim()
    if (!id) return
    generation += 1
    const g = generation
    await ctx.withOptionalTask(ctx.translate('Authorizing desktop UI'), interactive, async () => {
      try {
        const session = await ctx.invoke('authorize_backup_space_desktop', { spaceId: id })
        if (g !== generation) return
        desktopAuthorized.value = true
        desktopAuthorizedBackupSpaceID.value = id
        if (session?.base_url) ctx.currentReceiverURL.value = session.base_url
        if (ctx.snapshot) Object.assign(ctx.snapshot, { statusSource: 'live', cachedAt: '' })
        ctx.clearError()
        if (notify) ctx.setNotice(ctx.translate('Desktop UI authorized. The receiver token stays with the native desktop app, not in this window.'))
        await loadReceiverDevices(false, false)
        await ctx.refreshLibrary?.()
      } catch (error) {
        if (g !== generation) return
        resetReceiverAuthorization()
        ctx.clearMediaLibrarySession?.()
        ctx.handleError(error)
      }
    })
  }

  function updatePairedDeviceCountFromSnapshot(count) {
    ctx.pairedDeviceCount.value = receiverDevicesLoaded.value ? phoneDeviceRows.value.length : count
  }

  // The browser preview's sample session.
  function loadPreviewSession(session, spaceId) {
    desktopAuthorized.value = Boolean(session)
    desktopAuthorizedBackupSpaceID.value = session ? spaceId : ''
    deviceRows.value = session?.devices ?? []
    receiverDevicesLoaded.value = Boolean(session)
    ctx.pairedDeviceCount.value = phoneDeviceRows.value.length
  }

  return {
    desktopAuthorized, desktopAuthorizedBackupSpaceID, deviceRows, receiverDevicesLoaded, phoneDeviceRows,
    authorizeBackupSpaceDesktop, loadReceiverDevices, resetReceiverAuthorization, updatePairedDeviceCountFromSnapshot, loadPreviewSession,
  }
}
