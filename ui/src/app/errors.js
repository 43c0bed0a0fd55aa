// What a failure text means to the user: a friendly sentence, a redacted detail and an issue kind.
import { errorText } from '../bridge.js'

export const DEFAULT_FAILURE = 'Kestrova could not complete that action.'

const FRIENDLY = [
  ['pairing code is required', 'Enter the receiver pairing code before authorizing this desktop session.'],
  ['receiver url is invalid', 'Use a localhost, private LAN, or .local receiver URL.'],
  ['receiver url must start with', 'Receiver URL must start with http:// or https://.'],
  ['receiver url must use localhost', 'Use a localhost, private LAN, or .local receiver URL.'],
  ['desktop ui is not authorized', 'The local backup connection expired. Reconnect this backup space and try again.'],
  ['different receiver url', 'Kestrova was connected to another backup space. Reopen this backup space and try again.'],
  ['outside the known kestrova backup library', 'Kestrova only opens files inside the known backup library.'],
  ['backup spaces must use different folders', 'Backup spaces cannot reuse the same folder.'],
  ['path does not exist', 'The selected backup path is no longer available on this computer.'],
  ['unable to bind native receiver port', 'Another Kestrova Desktop receiver is already using this backup-space port. Close the other Kestrova window, then reopen this backup space.'],
  ['no receiver port is available', 'All Kestrova receiver ports are busy. Close other Kestrova Desktop windows before pairing.'],
  ['receiver request failed', 'Receiver is not reachable. Check that Kestrova Desktop and the iPhone are on the same local network.'],
  ['receiver json was invalid', 'Receiver returned unreadable data. Refresh the receiver and try again.'],
]

// The English text (a translation key) for an error.
export function friendlyError(error) {
  const text = errorText(error).toLowerCase()
  const row = FRIENDLY.find(([fragment]) => text.includes(fragment))
  return row ? row[1] : DEFAULT_FAILURE
}

const TEXT_END = `[^\\s"'<>),]`
const KEY_AHEAD = `\\s+[^\\s=]*\\w[^\\s=]*=`
const REDACTIONS = [
  [/\bbearer\s+[A-Za-z0-9._~+/=-]+/gi, 'Bearer [redacted]'],
  [/\b(auth_token|auth-token|authtoken|pairing_code|pairing-code|pairingcode|token)(["'\s:=]+)[^"',\s}]+/gi, '$1$2[redacted]'],
  [new RegExp(`https?://${TEXT_END}+`, 'gi'), '[receiver-url]'],
  [new RegExp(`file:${TEXT_END}+`, 'gi'), '[local-path]'],
  [new RegExp(`\\b[A-Za-z]:[\\\\/]${TEXT_END}*`, 'g'), '[local-path]'],
  [new RegExp(`\\\\\\\\[^\\\\\\s"'<>),]+\\\\${TEXT_END}+`, 'g'), '[local-path]'],
  // An absolute path under any root (a backup folder may be mounted anywhere), spaces and all, up
  // to the next key=value or the end of the line: the native log redaction's rule.
  [new RegExp(`(^|[\\s"'(),;\\[\\]{}=])/\\S(?:(?!${KEY_AHEAD})[^\\n])*`, 'gm'), '$1[local-path]'],
  [/\b[0-9a-fA-F]{64}\b/g, '[sha256]'],
]

export function redactError(error) {
  let text = errorText(error)
  for (const [pattern, replacement] of REDACTIONS) text = text.replace(pattern, replacement)
  return text.length > 700 ? `${text.slice(0, 700)}...` : text
}

const KINDS = [
  ['duplicate-folder', (t) => t.includes('backup spaces must use different folders') || t.includes('already used')],
  ['missing-folder', (t) => ['path does not exist', 'folder is missing', 'no such file'].some((f) => t.includes(f))],
  ['receiver-port', (t) => ['unable to bind native receiver port', 'no receiver port is available', 'address already in use'].some((f) => t.includes(f))],
  ['firewall', (t) => ['firewall', 'connection refused', 'permission denied'].some((f) => t.includes(f))],
  ['pairing-expired', (t) => t.includes('pairing') && (t.includes('expired') || t.includes('invalid code'))],
  ['low-disk', (t) => ['no space', 'disk full', 'insufficient storage'].some((f) => t.includes(f))],
  ['verification-failed', (t) => ['sha', 'checksum', 'verification', 'hash mismatch'].some((f) => t.includes(f))],
  ['device-disconnected', (t) => t.includes('disconnected') || t.includes('device unavailable')],
  ['transfer-stalled', (t) => ['stalled', 'timed out', 'timeout'].some((f) => t.includes(f))],
  ['wifi-unreachable', (t) => ['receiver request failed', 'not reachable', 'network'].some((f) => t.includes(f))],
]

export function classifyError(error) {
  const text = errorText(error).toLowerCase()
  return KINDS.find(([, test]) => test(text))?.[0] ?? 'generic'
}
