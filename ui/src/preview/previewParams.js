// The browser preview's query parameters; with the native bridge present they are all ignored.
export const PREVIEW_STATES = ['receiver-unavailable', 'waiting', 'connected', 'paired', 'transferring', 'recovery']
export const PREVIEW_ISSUES = [
  'wifi-unreachable', 'receiver-port', 'firewall', 'pairing-expired', 'duplicate-folder', 'missing-folder',
  'missing-resource', 'low-disk', 'transfer-stalled', 'verification-failed', 'device-disconnected', 'generic',
]

export function readPreviewParams(search, bridgePresent) {
  const empty = { state: '', issue: '', draft: false, screen: '' }
  if (bridgePresent) return empty
  const query = new URLSearchParams(search ?? '')
  const state = query.get('previewState') ?? ''
  const issue = query.get('previewIssue') ?? ''
  const screen = query.get('previewScreen') ?? ''
  return {
    state: PREVIEW_STATES.includes(state) ? state : '',
    issue: PREVIEW_ISSUES.includes(issue) ? issue : '',
    draft: query.get('previewDraft') === '1',
    screen: /^\d{2}$/.test(screen) ? screen : '',
  }
}

// The first view and the layout variants a screen code picks.
export function previewScreenLayout(screen) {
  const view = { '08': 'photos', 14: 'photos', 12: 'freeSpace', '03': 'logs', '06': 'settings' }[screen] ?? 'overview'
  return {
    view,
    monitorVariant: screen === '02' ? 'simple' : 'professional',
    overviewVariant: screen === '04' ? 'device' : screen === '09' ? 'multi' : 'compact',
  }
}
