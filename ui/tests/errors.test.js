import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { classifyError, friendlyError, redactError } from '../src/app/errors.js'

describe('friendlyError', () => {
  it.each([
    ['pairing code is required', 'Enter the receiver pairing code before authorizing this desktop session.'],
    ['receiver URL must use localhost, a private LAN IP address, or a .local host', 'Use a localhost, private LAN, or .local receiver URL.'],
    ['receiver URL must start with http:// or https://', 'Receiver URL must start with http:// or https://.'],
    ['desktop UI is authorized with a different receiver URL', 'Kestrova was connected to another backup space. Reopen this backup space and try again.'],
    ['desktop UI is not authorized with the receiver', 'The local backup connection expired. Reconnect this backup space and try again.'],
    ['path does not exist on this computer', 'The selected backup path is no longer available on this computer.'],
    ['no receiver port is available (preferred port 8765 is already in use)', 'All Kestrova receiver ports are busy. Close other Kestrova Desktop windows before pairing.'],
    ['receiver request failed: timeout', 'Receiver is not reachable. Check that Kestrova Desktop and the iPhone are on the same local network.'],
    ['receiver JSON was invalid: eof', 'Receiver returned unreadable data. Refresh the receiver and try again.'],
    ['something else entirely', 'Kestrova could not complete that action.'],
  ])('%s', (text, expected) => {
    expect(friendlyError(text)).toBe(expected)
  })

  it('reads the message of an error object', () => {
    expect(friendlyError(new Error('Backup spaces must use different folders'))).toBe('Backup spaces cannot reuse the same folder.')
  })
})

describe('classifyError', () => {
  it.each([
    ['backup spaces must use different folders', 'duplicate-folder'],
    ['No such file or directory (os error 2)', 'missing-folder'],
    ['unable to bind native receiver port 8765: Address already in use', 'receiver-port'],
    ['Connection refused (os error 111)', 'firewall'],
    ['pairing code expired', 'pairing-expired'],
    ['pairing failed: invalid code', 'pairing-expired'],
    ['pairing was declined', 'generic'],
    ['No space left on device', 'low-disk'],
    ['the shared folder could not be read', 'verification-failed'],
    ['device unavailable', 'device-disconnected'],
    ['operation timed out', 'transfer-stalled'],
    ['receiver request failed: reset', 'wifi-unreachable'],
    ['', 'generic'],
  ])('%s → %s', (text, kind) => {
    expect(classifyError(text)).toBe(kind)
  })
})

describe('redactError', () => {
  it.each([
    ['auth failed: Bearer abc.DEF-123_~+/= rejected', 'auth failed: Bearer [redacted] rejected'],
    ['token=s3cr3t, next', 'token=[redacted], next'],
    ['{"pairing_code": "123456"}', '{"pairing_code": "[redacted]"}'],
    ['GET https://192.168.1.5:8765/api/v1/devices failed', 'GET [receiver-url] failed'],
    ['open file:///Users/me/a.jpg', 'open [local-path]'],
    ['C:\\Users\\me\\Pictures missing', '[local-path] missing'],
    ['\\\\nas\\photos\\2024 offline', '[local-path] offline'],
    ['/Volumes/Backup/Kestrova status=gone', '[local-path] status=gone'],
    ['unable to open "/tmp/x y"\nnext line', 'unable to open "[local-path]\nnext line'],
    [`digest ${'aB'.repeat(32)} mismatch`, 'digest [sha256] mismatch'],
  ])('%s', (text, expected) => {
    expect(redactError(text)).toBe(expected)
  })

  // The same cases as the native log redaction: any root, a path with spaces to the end of its value.
  const sharedCases = JSON.parse(readFileSync(resolve(__dirname, '../../tests/diagnostics/local_path_redaction_cases.json'), 'utf8'))
  it.each(sharedCases)('like the native redaction: %s', (text, expected) => {
    expect(redactError(text)).toBe(expected)
  })

  it('cuts a long text to 700 characters and an ellipsis', () => {
    const out = redactError('x'.repeat(1000))
    expect(out).toHaveLength(703)
    expect(out.endsWith('...')).toBe(true)
  })
})
