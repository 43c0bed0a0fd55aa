// The connection dialog of one backup space: the pairing invitation while it is open, the QR
// refresh, a 2-second status poll, the connection test, the matching refresh, disconnecting the
// paired device and the device's managed folder access. Every opening and closing bumps a
// generation, so a late answer for an earlier opening or another space is dropped.
import { computed, nextTick, ref, shallowRef, watch } from 'vue'
import { hasPairedDevice, hasPairedDeviceRecord } from './deviceLabels.js'
import { isPairingCodeExpired, pairingLink as buildPairingLink, pairingFingerprint } from './pairing.js'
import { drawPairingQRCode } from './pairingQRCode.js'

export const CONNECTION_DIALOG_POLL_MS = 2000
const RECEIVER_SERVICE = 'kestrova-native-receiver'

const trimmed = (value) => (typeof value === 'string' ? value.trim() : '')

// A folder-access answer: { supported, root_name: null or a non-blank text }.
export function parseDirectoryAccess(result) {
  const valid = result !== null && typeof result === 'object' && !Array.isArray(result)
    && typeof result.supported === 'boolean'
    && (result.root_name === null || (typeof result.root_name === 'string' && result.root_name.trim() !== ''))
  if (!valid) throw new Error('Invalid backup directory access status')
  return { kind: 'ready', supported: result.supported, rootName: result.root_name }
}

// ctx: canUseRuntime, invoke, translate, withTask, setNotice, clearError, handleError, statusFor,
// loadStatuses, selectSpace, closeBackupSpaceContextMenu, startReceiver, backupSpaces (ref),
// selectedSpace (→ space), currentReceiverURL (ref), nowTimestamp, formatTimestamp, friendlyError,
// previewPairing (space → sample or null), previewRoundTripMs (→ ms or null),
// refreshNetworkPerformanceDiagnostics, copyTextWithFlash
export function useConnectionDialog(ctx) {
  const t = ctx.translate
  const connectionDialogOpen = ref(false)
  const connectionDialogSpaceID = ref('')
  const connectionDialogTestState = ref('idle')
  const connectionDialogTestSummary = ref('')
  const connectionDialogTestDetail = ref('')
  const connectionDialogTestedAt = ref(null)
  const connectionDialogRoundTripMs = ref(null)
  const connectionDialogIsRefreshing = ref(false)
  const pairingQRCodeIsRefreshing = ref(false)
  const pendingDisconnectBackupSpace = ref(null)
  const directoryAccess = ref({ kind: 'unavailable' })

  // The pairing values, shared with the views.
  const pairingURL = ref('')
  const pairingCode = ref('')
  const pairingCodeExpiresAt = ref(null)
  const pairingCodeExpired = ref(false)
  // The drawn QR canvas (null without a link); the dialog shows this very element.
  const pairingQRCodeImage = shallowRef(null)

  const connectionDialogSpace = computed(() => ctx.backupSpaces.value.find((space) => space.id === connectionDialogSpaceID.value)
    ?? ctx.selectedSpace() ?? null)
  const pairingLink = computed(() => buildPairingLink({
    pairingURL: pairingURL.value, receiverURL: ctx.currentReceiverURL.value, code: pairingCode.value,
    expiresAt: pairingCodeExpiresAt.value, expired: pairingCodeExpired.value,
  }))
  const pairingFingerprintText = computed(() => pairingFingerprint(pairingLink.value))

  // Drawn once per change of the link, not per render, and before the view updates, so the QR
  // shows in the same frame as the code that came with it.
  watch(pairingLink, (link) => {
    pairingQRCodeImage.value = drawPairingQRCode(link)
  }, { immediate: true })

  function updatePairingCodeExpired() {
    pairingCodeExpired.value = isPairingCodeExpired(pairingCodeExpiresAt.value)
  }
  watch(pairingCodeExpiresAt, updatePairingCodeExpired)

  let returnFocus = null
  let pollTimer = null
  let generation = 0
  let refreshInFlight = null
  let qrRefreshInFlight = null

  const stillOn = (spaceID, g) => connectionDialogOpen.value && connectionDialogSpaceID.value === spaceID && generation === g

  // The QR image follows the link, which is empty once these are.
  function clearPairingValues() {
    pairingURL.value = ''
    pairingCode.value = ''
    pairingCodeExpiresAt.value = null
    updatePairingCodeExpired()
  }

  function takePairing(metadata) {
    pairingURL.value = metadata?.pairing_url ?? ''
    pairingCode.value = metadata?.pairing_code ?? ''
    pairingCodeExpiresAt.value = metadata?.pairing_code_expires_at ?? null
    updatePairingCodeExpired()
  }

  function resetConnectionTest() {
    connectionDialogTestState.value = 'idle'
    connectionDialogTestSummary.value = ''
    connectionDialogTestDetail.value = ''
    connectionDialogTestedAt.value = null
    connectionDialogRoundTripMs.value = null
  }

  function stopConnectionDialogPolling() {
    if (pollTimer !== null) clearInterval(pollTimer)
    pollTimer = null
  }

  function startConnectionDialogPolling() {
    stopConnectionDialogPolling()
    if (!ctx.canUseRuntime()) return
    pollTimer = setInterval(() => {
      if (!connectionDialogOpen.value || !connectionDialogSpace.value) stopConnectionDialogPolling()
      else ctx.loadStatuses()
    }, CONNECTION_DIALOG_POLL_MS)
  }

  async function preparePairing(space, g) {
    if (!ctx.canUseRuntime()) {
      const sample = ctx.previewPairing(space)
      if (sample) {
        ctx.currentReceiverURL.value = sample.base_url
        takePairing(sample)
      }
      return
    }
    try {
      await ctx.invoke('ensure_backup_space_receiver', { spaceId: space.id })
      if (!stillOn(space.id, g)) return
      const metadata = await ctx.invoke('set_backup_space_pairing_invitation', { spaceId: space.id, active: true })
      if (!metadata || !stillOn(space.id, g)) return
      ctx.currentReceiverURL.value = metadata.base_url
      takePairing(metadata)
      ctx.setNotice(t('iOS connection is ready. Enter the pairing code or scan the QR.'))
      ctx.clearError()
      ctx.loadStatuses()
    } catch (error) {
      if (stillOn(space.id, g)) ctx.handleError(error)
    }
  }

  async function exclusiveRefresh(space, g) {
    connectionDialogIsRefreshing.value = true
    try {
      await ctx.loadStatuses()
      if (!stillOn(space.id, g)) return
      if (hasPairedDeviceRecord(ctx.statusFor(space))) clearPairingValues()
      else await preparePairing(space, g)
    } finally {
      connectionDialogIsRefreshing.value = false
    }
  }

  // One refresh at a time: a caller that finds one running for the same opening waits for it and
  // is done; one for an earlier opening is waited for and then followed by this opening's own.
  async function refreshConnectionDialog() {
    const space = connectionDialogSpace.value
    if (!space) return
    const g = generation
    const running = refreshInFlight
    if (running) {
      await running.promise
      if (running.spaceID === space.id && running.generation === g) return
    }
    if (!stillOn(space.id, g)) return
    if (refreshInFlight) {
      await refreshInFlight.promise
      return
    }
    const promise = exclusiveRefresh(space, g)
    refreshInFlight = { promise, spaceID: space.id, generation: g }
    try {
      await promise
    } finally {
      if (refreshInFlight?.promise === promise) refreshInFlight = null
    }
  }

  function openConnectionDialog(space) {
    if (!space) return Promise.resolve()
    returnFocus = typeof document === 'undefined' ? null : document.activeElement
    ctx.closeBackupSpaceContextMenu()
    ctx.selectSpace(space)
    generation += 1
    connectionDialogSpaceID.value = space.id
    clearPairingValues()
    resetConnectionTest()
    connectionDialogOpen.value = true
    startConnectionDialogPolling()
    return refreshConnectionDialog()
  }

  function closeConnectionDialog() {
    generation += 1
    const space = connectionDialogSpace.value
    connectionDialogOpen.value = false
    if (space && ctx.canUseRuntime()) {
      ctx.invoke('set_backup_space_pairing_invitation', { spaceId: space.id, active: false }).catch((error) => ctx.handleError(error))
    }
    stopConnectionDialogPolling()
    const element = returnFocus
    returnFocus = null
    nextTick(() => {
      if (element instanceof HTMLElement && element.isConnected) element.focus()
    })
  }

  // A new code without reopening the invitation.
  async function refreshPairingQRCodeOnly() {
    const space = connectionDialogSpace.value
    if (!space || hasPairedDeviceRecord(ctx.statusFor(space))) return
    if (!ctx.canUseRuntime()) {
      const sample = ctx.previewPairing(space)
      if (sample) takePairing(sample)
      return
    }
    if (qrRefreshInFlight) {
      await qrRefreshInFlight
      return
    }
    const g = generation
    pairingQRCodeIsRefreshing.value = true
    qrRefreshInFlight = (async () => {
      try {
        if (!stillOn(space.id, g)) return
        const metadata = await ctx.invoke('refresh_backup_space_pairing', { spaceId: space.id })
        if (!stillOn(space.id, g)) return
        takePairing(metadata)
        ctx.clearError()
      } catch (error) {
        if (stillOn(space.id, g)) ctx.handleError(error)
      } finally {
        pairingQRCodeIsRefreshing.value = false
      }
    })()
    try {
      await qrRefreshInFlight
    } finally {
      qrRefreshInFlight = null
    }
  }

  function finishTest(state, summary, detail) {
    connectionDialogTestState.value = state
    connectionDialogTestSummary.value = summary
    connectionDialogTestDetail.value = detail
    connectionDialogTestedAt.value = ctx.formatTimestamp(ctx.nowTimestamp())
  }

  async function probeReceiver(space) {
    await ctx.loadStatuses()
    let status = ctx.statusFor(space)
    if (status?.device_connected && !(status.receiver_running && status.receiver_url)) {
      await ctx.startReceiver(space)
      await ctx.loadStatuses()
      status = ctx.statusFor(space)
    }
    if (!status?.device_connected) {
      finishTest('failed', t('Connection test failed'), t('Open Kestrova on the device, confirm both devices are on the same local network or router (this computer may use Ethernet or Wi-Fi), then check again.'))
      return
    }
    const url = status.receiver_running ? status.receiver_url : null
    if (!url) throw t('Receiver not started')
    let roundTrip
    if (ctx.canUseRuntime()) {
      const started = performance.now()
      const probe = await ctx.invoke('receiver_probe', { baseUrl: url })
      if (probe?.status !== 'ok' || probe?.service !== RECEIVER_SERVICE) throw t('Receiver unavailable')
      roundTrip = Math.max(1, Math.round(performance.now() - started))
    } else {
      // The browser preview has no receiver to ask; its sample stands in for the answer.
      roundTrip = ctx.previewRoundTripMs()
      if (!roundTrip) throw t('Receiver unavailable')
    }
    connectionDialogRoundTripMs.value = roundTrip
    finishTest('passed', t('Desktop receiver is available'), t('The receiver on this computer responded and the paired device authenticated recently. Open Kestrova on the device to confirm it can connect now.'))
    ctx.refreshNetworkPerformanceDiagnostics(false, false)
    ctx.clearError()
  }

  async function runConnectionTest(space) {
    if (space) connectionDialogSpaceID.value = space.id
    const target = space ?? connectionDialogSpace.value
    if (!target) return
    connectionDialogTestState.value = 'testing'
    connectionDialogTestSummary.value = ''
    connectionDialogTestDetail.value = ''
    connectionDialogTestedAt.value = null
    connectionDialogRoundTripMs.value = null
    await ctx.withTask(t('Testing connection'), async () => {
      try {
        await probeReceiver(target)
      } catch (error) {
        connectionDialogRoundTripMs.value = null
        finishTest('failed', t('Connection test failed'), t(ctx.friendlyError(error)))
        ctx.handleError(error)
      }
    })
  }

  async function refreshConnectionMatching() {
    const space = connectionDialogSpace.value
    if (!space) return
    resetConnectionTest()
    await refreshConnectionDialog()
    const status = ctx.statusFor(space)
    if (status?.device_connected) ctx.setNotice(t('Matched saved iOS device for this backup space.'))
    else if (hasPairedDeviceRecord(status)) ctx.setNotice(t('The pairing is preserved. Open Kestrova on the iPhone and confirm both devices use the same local network or router (this computer may use Ethernet or Wi-Fi). Kestrova reconnects automatically; no re-pairing is needed.'))
    else ctx.setNotice(t('No saved iOS match yet. Scan the QR or use manual pairing.'))
  }

  function requestDisconnectBackupSpace(space) {
    const status = ctx.statusFor(space)
    const deviceID = trimmed(status?.device_id)
    if (!space || !deviceID) {
      ctx.setNotice(t('No paired iOS device loaded for this backup space.'))
      return
    }
    pendingDisconnectBackupSpace.value = {
      spaceID: space.id, spaceName: space.name, clientDeviceID: status.device_id, clientDeviceName: trimmed(status.device_name) || null,
    }
  }

  function cancelDisconnectBackupSpace() {
    pendingDisconnectBackupSpace.value = null
  }

  async function confirmDisconnectBackupSpace() {
    const pending = pendingDisconnectBackupSpace.value
    if (!pending) return
    pendingDisconnectBackupSpace.value = null
    await ctx.withTask(t('Disconnecting backup space'), async () => {
      try {
        const result = await ctx.invoke('revoke_backup_space_device', { spaceId: pending.spaceID, clientDeviceId: pending.clientDeviceID })
        ctx.setNotice(result?.revoked === true ? t('Backup space disconnected.') : t('Backup space was already disconnected.'))
        if (connectionDialogSpaceID.value === pending.spaceID) {
          resetConnectionTest()
          clearPairingValues()
        }
        ctx.clearError()
        await ctx.loadStatuses()
        if (connectionDialogOpen.value && connectionDialogSpaceID.value === pending.spaceID) await refreshConnectionDialog()
      } catch (error) {
        ctx.handleError(error)
      }
    })
  }

  // Managed folder access of the dialog space's paired phone.
  let accessGeneration = 0
  let accessChangeInFlight = false
  const dialogStatus = computed(() => (connectionDialogOpen.value ? ctx.statusFor(connectionDialogSpace.value) : null))
  const directoryAccessTarget = computed(() => {
    const status = dialogStatus.value
    const deviceID = trimmed(status?.device_id)
    if (!connectionDialogOpen.value || !hasPairedDevice(status) || !deviceID || !ctx.canUseRuntime()) return null
    return { spaceId: connectionDialogSpaceID.value, clientDeviceId: status.device_id }
  })

  async function checkDirectoryAccess() {
    accessGeneration += 1
    const g = accessGeneration
    const target = directoryAccessTarget.value
    if (!target) {
      directoryAccess.value = { kind: 'unavailable' }
      return
    }
    directoryAccess.value = { kind: 'busy', operation: 'check' }
    if (accessChangeInFlight) return
    try {
      const result = await ctx.invoke('get_backup_directory_access', target)
      if (g === accessGeneration) directoryAccess.value = parseDirectoryAccess(result)
    } catch {
      if (g === accessGeneration) directoryAccess.value = { kind: 'error', operation: 'check' }
    }
  }

  async function updateDirectoryAccess(operation) {
    const target = directoryAccessTarget.value
    const state = directoryAccess.value
    if (!target || accessChangeInFlight || state.kind !== 'ready') return
    if (operation === 'grant' && !(state.supported && !state.rootName)) return
    if (operation === 'revoke' && !state.rootName) return
    const g = accessGeneration
    accessChangeInFlight = true
    directoryAccess.value = { kind: 'busy', operation }
    try {
      const result = operation === 'grant'
        ? await ctx.invoke('grant_backup_directory_access', { ...target, pickerTitle: t('Choose a folder in this backup space') })
        : await ctx.invoke('revoke_backup_directory_access', target)
      if (g === accessGeneration) directoryAccess.value = operation === 'grant' && result === null ? state : parseDirectoryAccess(result)
    } catch {
      if (g === accessGeneration) directoryAccess.value = { kind: 'error', operation }
    } finally {
      accessChangeInFlight = false
      const now = directoryAccess.value
      if (g !== accessGeneration && now.kind === 'busy' && now.operation === 'check') checkDirectoryAccess()
    }
  }

  watch(() => [connectionDialogOpen.value, connectionDialogSpaceID.value, trimmed(dialogStatus.value?.device_id), hasPairedDevice(dialogStatus.value)].join('\n'),
    () => checkDirectoryAccess())

  // The copy actions of the dialog; each is allowed only when its value exists.
  function copyConnectionValue(key) {
    const values = {
      address: ['Receiver URL', ctx.currentReceiverURL.value, trimmed(ctx.currentReceiverURL.value) !== ''],
      code: ['Pairing code', pairingCode.value, trimmed(pairingCode.value) !== '' && !pairingCodeExpired.value],
      fingerprint: ['TLS public key fingerprint', pairingFingerprintText.value, pairingFingerprintText.value !== ''],
      link: ['Copy Pairing URL', pairingLink.value, pairingLink.value !== '' && trimmed(pairingCode.value) !== '' && !pairingCodeExpired.value],
    }
    const [label, text, allowed] = values[key] ?? []
    if (!allowed) return Promise.resolve(false)
    return ctx.copyTextWithFlash(key, label, text)
  }

  function disposeConnectionDialog() {
    stopConnectionDialogPolling()
    accessGeneration += 1
    directoryAccess.value = { kind: 'unavailable' }
  }

  return {
    connectionDialogOpen, connectionDialogSpaceID, connectionDialogSpace, connectionDialogTestState, connectionDialogTestSummary,
    connectionDialogTestDetail, connectionDialogTestedAt, connectionDialogRoundTripMs, connectionDialogIsRefreshing,
    pairingQRCodeIsRefreshing, pendingDisconnectBackupSpace, directoryAccess,
    pairingURL, pairingCode, pairingCodeExpiresAt, pairingCodeExpired, pairingQRCodeImage, pairingLink, pairingFingerprint: pairingFingerprintText,
    openConnectionDialog, closeConnectionDialog, refreshConnectionDialog, refreshPairingQRCodeOnly, runConnectionTest,
    refreshConnectionMatching, requestDisconnectBackupSpace, cancelDisconnectBackupSpace, confirmDisconnectBackupSpace,
    checkDirectoryAccess, updateDirectoryAccess, startConnectionDialogPolling, stopConnectionDialogPolling,
    updatePairingCodeExpired, copyConnectionValue, disposeConnectionDialog,
  }
}
