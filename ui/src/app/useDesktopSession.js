// This window's session on the selected space's receiver, and the devices paired with it. The
// session's token stays on the native side; the page only learns that it is authorized.
import { computed, ref } from 'vue'

const DESKTOP_CLIENT = 'desktop-ui'

// ctx: invoke, translate, withOptionalTask, setNotice, clearError, handleError,
// currentReceiverURL, snapshot, refreshLibrary, clearMediaLibrarySession
export function useDesktopSession(ctx) {
  const desktopAuthorized = ref(false)
  const desktopAuthorizedBackupSpaceID = ref('')
  const deviceRows = ref([])
  const receiverDevicesLoaded = ref(false)
  const phoneDeviceRows = computed(() => deviceRows.value.filter((row) => String(row?.client_device_id ?? '').trim() !== DESKTOP_CLIENT))
  let generation = 0

  function resetReceiverAuthorization() {
    generation += 1
    desktopAuthorized.value = false
    desktopAuthorizedBackupSpaceID.value = ''
    deviceRows.value = []
    receiverDevicesLoaded.value = false
    ctx.snapshot.pairedDeviceCount = 0
  }

  async function loadReceiverDevices(notify = true, interactive = notify) {
    await ctx.withOptionalTask(ctx.translate('Loading paired devices'), interactive, async () => {
      try {
        const answer = await ctx.invoke('receiver_devices', { baseUrl: ctx.currentReceiverURL.value })
        deviceRows.value = Array.isArray(answer?.devices) ? answer.devices : []
        receiverDevicesLoaded.value = true
        ctx.snapshot.pairedDeviceCount = phoneDeviceRows.value.length
        ctx.clearError()
        if (notify) ctx.setNotice(ctx.translate('Paired devices loaded from receiver.'))
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  async function authorizeBackupSpaceDesktop(spaceId, notify = false, interactive = notify) {
    const id = String(spaceId ?? '').trim()
    if (id === '') return
    generation += 1
    const current = generation
    await ctx.withOptionalTask(ctx.translate('Authorizing desktop UI'), interactive, async () => {
      try {
        const session = await ctx.invoke('authorize_backup_space_desktop', { spaceId: id })
        if (current !== generation) return
        desktopAuthorized.value = true
        desktopAuthorizedBackupSpaceID.value = id
        if (session?.base_url) ctx.currentReceiverURL.value = session.base_url
        Object.assign(ctx.snapshot, { statusSource: 'live', cachedAt: '' })
        ctx.clearError()
        if (notify) ctx.setNotice(ctx.translate('Desktop UI authorized. The receiver token stays with the native desktop app, not in this window.'))
        await loadReceiverDevices(false, false)
        await ctx.refreshLibrary()
      } catch (error) {
        if (current !== generation) return
        resetReceiverAuthorization()
        ctx.clearMediaLibrarySession()
        ctx.handleError(error)
      }
    })
  }

  function updatePairedDeviceCountFromSnapshot(count) {
    ctx.snapshot.pairedDeviceCount = receiverDevicesLoaded.value ? phoneDeviceRows.value.length : count
  }

  // The browser preview's sample session.
  function loadPreviewSession(session, spaceId) {
    desktopAuthorized.value = Boolean(session)
    desktopAuthorizedBackupSpaceID.value = session ? spaceId : ''
    deviceRows.value = session?.devices ?? []
    receiverDevicesLoaded.value = Boolean(session)
    ctx.snapshot.pairedDeviceCount = phoneDeviceRows.value.length
  }

  return {
    desktopAuthorized, desktopAuthorizedBackupSpaceID, deviceRows, receiverDevicesLoaded, phoneDeviceRows,
    authorizeBackupSpaceDesktop, loadReceiverDevices, resetReceiverAuthorization, updatePairedDeviceCountFromSnapshot, loadPreviewSession,
  }
}
