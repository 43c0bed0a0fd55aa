// What App hands to the connection panel and the connection dialog: their labels and the values
// read from a space's local status and the pairing state.
import { deviceFamilyFor, isBackupSpaceReceiving } from './spaceStatus.js'
import {
  CONNECTION_STATE_TEXTS, connectionStateFor, deviceActivityText, deviceModelLabel, deviceSystemLabel, hasPairedDevice,
  receiverListeningLabel, shortIdentifier, trustedDeviceLabel,
} from './deviceLabels.js'
import { hasPairingCode, pairingCodeExpiryText, pairingCodeParts } from './pairing.js'
import { manualAddress, receiverOrigin } from './receiverAddress.js'

const blank = (value) => String(value ?? '').trim() === ''

function receiverPortDetail(status, t) {
  return status?.receiver_running && status.receiver_port ? `TCP ${status.receiver_port}` : t('Receiver is preparing')
}

export function connectionPanelLabels(t, status) {
  return {
    relationship: t('Backup route'),
    waitingTitle: t('Waiting for iOS device'),
    waitingDetail: t('Open Kestrova on the iPhone or iPad, then connect it to this backup space.'),
    connect: t('Connect iPhone or iPad'),
    localWiFi: t('Local network'),
    receiverReady: t('Local backup service is ready'),
    keepDesktopOpen: t('Keep Kestrova Desktop open'),
    receiverPortTitle: status?.receiver_running ? t('Local backup service is ready') : t('Receiver'),
    receiverPortDetail: receiverPortDetail(status, t),
    localComputerBackup: t('Local computer backup'),
    destination: t('Backup space'),
    path: t('Path'),
    preflight: t('Connection preflight'),
    sameWiFi: t('Keep both devices on the same local network'),
    firewallReady: t('Firewall ports'),
    firewallDetail: t('Allow incoming TCP ports 8765–8795 in the firewall.'),
    waitingNote: t('After connecting, Kestrova shows media, transfer progress, and how to free space on your device. The selected local folder remains under your control.'),
    connectedDevice: t('Connected device'),
    online: t('Online'),
    paired: t('Paired'),
    modelID: t('Device identifier'),
    recentlyActive: t('Recently active'),
    boundDevice: t('Bound backup space'),
    disconnect: t('Disconnect device'),
    disconnectHint: t('Disconnect only the pairing. Backup files remain on this computer.'),
    refreshStatus: t('Refresh status'),
    recentLogs: t('Recent logs'),
    connectionTest: t('Connection test'),
    routeClear: t('Route available'),
    awaitingActivity: t('Paired · waiting for device'),
    receiver: t('Kestrova Desktop'),
    roundTripLatency: t('Round-trip latency'),
    measuredRoundTrip: t('Measured receiver round trip'),
    reachability: t('Reachability'),
    receiverProbe: t('Receiver probe'),
    localLinkRate: t('Local link rate'),
    localEstimate: t('Local network estimate'),
    runTest: t('Test connection'),
    notTested: t('Not tested'),
  }
}

// inputs: t, space, status, locationLabel, switching, isWorking, test { state, summary, detail,
// testedAt, roundTripMs }, network { band, signal, linkRate }, formatTimestamp
export function connectionPanelProps({ t, space, status, locationLabel, switching, isWorking, test, network, formatTimestamp }) {
  const paired = hasPairedDevice(status)
  const info = status?.device_info
  return {
    connected: Boolean(status?.device_connected),
    switching,
    deviceRecentlyActive: isBackupSpaceReceiving(status) || Boolean(status?.device_connected),
    receiverAvailable: Boolean(status?.receiver_running),
    isWorking,
    canDisconnect: !blank(status?.device_id),
    connectionTitle: paired ? t('Trusted iOS device') : t('No iOS device'),
    desktopTitle: t('Kestrova Desktop'),
    desktopDetail: t('Local network'),
    backupSpaceTitle: space.name,
    backupSpaceDetail: locationLabel(space.path),
    backupSpacePath: space.path,
    deviceLabel: paired ? trustedDeviceLabel(status, t) : t('iPhone / iPad'),
    deviceFamily: deviceFamilyFor(status) || t('Device'),
    deviceModel: deviceModelLabel(info, status?.device_model, t('Model not reported')),
    deviceSystem: deviceSystemLabel(info, status?.device_system_label, t('System not reported')),
    deviceActivity: deviceActivityText(status, t, formatTimestamp),
    deviceIdentifier: String(status?.device_model_identifier ?? '').trim() || t('Identifier not reported'),
    networkBand: network.band,
    networkSignal: network.signal,
    networkLinkRate: network.linkRate,
    testState: test.state,
    testSummary: test.summary,
    testDetail: test.detail,
    testedAt: test.testedAt ?? '',
    roundTripMs: test.roundTripMs,
    labels: connectionPanelLabels(t, status),
  }
}

export function connectionDialogLabels(t) {
  return {
    title: { connected: t('Connection details'), pairing: t('Connect iPhone or iPad') },
    close: t('Close'),
    connectionTest: t('Connection checks'),
    receiverCheck: t('Desktop receiver'),
    deviceActivity: t('Last seen'),
    noActivity: t('No activity timestamp recorded'),
    recentlyActive: t('Recently active'),
    waitingForDevice: t('Waiting for device'),
    backupSpace: t('Backup space'),
    boundToDevice: t('Bound to this device'),
    passed: t('Passed'),
    failed: t('Failed'),
    testing: t('Testing'),
    notChecked: t('Not checked'),
    testDetail: t('Checks the receiver on this computer and recent authenticated device activity.'),
    pairedDevice: t('Paired device'),
    technicalDetails: t('Technical details'),
    refreshMatch: t('Refresh match'),
    exportLogs: t('Export complete log'),
    exportLogsHint: t('Choose where to save the complete redacted log retained by Kestrova, up to the latest 24 hours.'),
    disconnect: t('Disconnect iOS device'),
    testConnection: t('Check connection'),
    directoryAccess: {
      title: t('Managed folder access'),
      detail: t('Choose a folder in this backup space to give only this paired device access. This does not change the backup destination.'),
      grantedFolder: t('Granted folder:'),
      notGranted: t('No folder access granted.'),
      unsupported: t('Folder access is not supported on this desktop.'),
      unavailable: t('Folder access is unavailable.'),
      grant: t('Grant folder access…'),
      revoke: t('Revoke folder access'),
      retry: t('Retry'),
      busy: { check: t('Checking folder access…'), grant: t('Granting folder access…'), revoke: t('Revoking folder access…') },
      error: { check: t('Could not check folder access.'), grant: t('Could not grant folder access.'), revoke: t('Could not revoke folder access.') },
    },
    scanPairing: t('Scan to pair'),
    pairingQR: t('Pairing QR code'),
    pairingQRAlt: t('Kestrova pairing QR code'),
    preparingQR: t('Preparing QR'),
    loadPairingInfo: t('Load Pairing Info'),
    pairingCode: t('Pairing code'),
    copyCode: t('Copy Code'),
    copied: t('Copied'),
    autoDiscoveryHint: t('On the same network, Kestrova finds this computer automatically. Just enter the code.'),
    refreshQR: t('Refresh QR'),
    connectionPath: t('Connection path'),
    openKestrova: t('iPhone or iPad'),
    scanThisCode: t('Open Kestrova and scan this QR code'),
    sameWifi: t('Same local network or router'),
    localDiscovery: t('Local discovery'),
    desktopReceiver: t('Kestrova Desktop'),
    targetBackupSpace: t('Target backup space'),
    manualFallback: t('Manual pairing fallback'),
    inputMethod: t('Input method'),
    enterDetails: t('Nearby computers'),
    pasteCompleteLink: t('Paste complete link'),
    enterDetailsHint: t('Keep this window open and enter the six-digit code in Kestrova on your iPhone or iPad.'),
    receiverHost: t('Computer address (IP: port)'),
    copyAddress: t('Copy URL'),
    pairingFingerprint: t('TLS public key fingerprint'),
    copyFingerprint: t('Copy fingerprint'),
    showAdvancedDetails: t('Show address and fingerprint'),
    hideAdvancedDetails: t('Hide address and fingerprint'),
    pasteCompleteLinkHint: t('Choose Paste complete link on your device, then paste the copied link.'),
    copyPairingLink: t('Copy complete pairing link'),
    cannotConnect: t('Cannot connect? Troubleshooting'),
    troubleshooting: [
      { title: t('Not on the same local network'), detail: t('Confirm both devices use the same local network or router. This computer may use Ethernet or Wi-Fi.') },
      { title: t('Firewall blocking'), detail: t('Allow incoming TCP ports 8765–8795 in the firewall.') },
      { title: t('Receiver not started'), detail: t('Restart Kestrova Desktop, then try again.') },
      { title: t('Pairing code expired'), detail: t('Refresh the QR code, then scan again.') },
    ],
  }
}

const parsesAsTime = (value) => Boolean(value) && !Number.isNaN(Date.parse(value))

// inputs: t, space, status, number, isWorking, dialog (the useConnectionDialog state), receiverURL,
// copiedTarget, formatTimestamp
export function connectionDialogProps({ t, space, status, number, isWorking, dialog, receiverURL, copiedTarget, formatTimestamp }) {
  const expired = dialog.pairingCodeExpired.value
  const code = dialog.pairingCode.value
  const state = connectionStateFor(status, expired)
  const texts = CONNECTION_STATE_TEXTS[state]
  const info = status?.device_info
  const withCode = hasPairingCode(code, expired)
  const link = dialog.pairingLink.value
  const fingerprint = dialog.pairingFingerprint.value
  const metadata = [deviceModelLabel(info, status?.device_model, ''), deviceSystemLabel(info, status?.device_system_label, '')]
  let receiverLabel = t('Not available')
  if (status) receiverLabel = status.receiver_running ? receiverListeningLabel(status, t) : t('Receiver not started')
  return {
    isWorking,
    isRefreshing: dialog.connectionDialogIsRefreshing.value || dialog.pairingQRCodeIsRefreshing.value,
    hasDevice: hasPairedDevice(status),
    connectionState: state,
    eyebrow: `${number} · ${space.name}`,
    connectionLabel: t(texts.label),
    statusTitle: t(texts.title),
    statusDetail: t(texts.detail),
    receiverRunning: status ? Boolean(status.receiver_running) : null,
    receiverLabel,
    lastSeen: parsesAsTime(status?.device_last_seen_at) ? formatTimestamp(status.device_last_seen_at) : '',
    deviceLabel: trustedDeviceLabel(status, t),
    deviceMetadata: metadata.filter((value) => value !== '').join(' · '),
    backupSpaceName: space.name,
    deviceDetails: blank(status?.device_id) ? [] : [{ label: t('Device ID'), value: shortIdentifier(status.device_id, t) }],
    directoryAccess: dialog.directoryAccess.value,
    canDisconnect: !blank(status?.device_id),
    testState: dialog.connectionDialogTestState.value,
    testSummary: dialog.connectionDialogTestSummary.value,
    testDetail: dialog.connectionDialogTestDetail.value,
    testedAt: dialog.connectionDialogTestedAt.value ?? '',
    qrImage: withCode ? dialog.pairingQRCodeImage.value : null,
    hasPairingCode: withCode,
    codeParts: pairingCodeParts(code, expired, t),
    codeExpiry: pairingCodeExpiryText(dialog.pairingCodeExpiresAt.value, expired, t, formatTimestamp),
    manualAddress: manualAddress(receiverURL, t),
    manualInputAddress: receiverOrigin(receiverURL),
    pairingFingerprint: fingerprint,
    canCopyAddress: !blank(receiverURL),
    canCopyCode: withCode,
    canCopyFingerprint: fingerprint !== '',
    canCopyPairingLink: link !== '' && withCode,
    copiedTarget: copiedTarget || null,
    labels: connectionDialogLabels(t),
  }
}
