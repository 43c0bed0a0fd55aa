// The overview's recent activity from recorded receiver log windows and from lines the
// recording does not have.
import { describe, expect, it } from 'vitest'
import { recentActivityRows } from '../src/app/recentActivity.js'
import { recordedLogs, recordedStatus } from './fixtures/receiverUpload.js'
import { strictTranslate } from './support/strictTranslate.js'

function rows(lines, status = recordedStatus('second-batch-complete'), language = 'en') {
  return recentActivityRows(lines, status, {
    translate: strictTranslate(language), language, deviceLabel: "Alice's iPhone",
    formatCount: (value) => new Intl.NumberFormat(language === 'zh-Hans' ? 'zh-CN' : 'en-US').format(value),
  })
}
const shown = (list) => list.map((row) => [row.kind, row.tag, row.message, row.tone])

describe('recent activity', () => {
  it('reads the recorded upload: a pairing, the receiver start and verified files, in line order', () => {
    const list = rows(recordedLogs('during-stall').lines)
    expect(shown(list)).toEqual([
      ['connection', 'Connection', "Alice's iPhone connected over local Wi-Fi.", 'info'],
      ['receiver', 'Receiver', 'The local receiver is ready for iPhone connections.', 'info'],
      ['verification', 'Verification', 'One media item was received and verified.', 'info'],
      ['backup', 'Backup', '5 items are safely stored in this backup space.', 'info'],
    ])
    expect(list[0].time).toMatch(/^\d{2}:\d{2}:\d{2}$/)
    expect(list[0].dateTime).toMatch(/^\d{4}-\d{2}-\d{2}T/)
    expect(list[3].key).toBe('fallback-backup')
  })

  it('never reads a failed checksum as a verified file, nor a masked id as a file name', () => {
    const failed = recordedLogs('after-failure').lines.find((line) => line.includes('finish_resource_failed'))
    expect(failed).toContain('sha256 mismatch')
    expect(rows([failed]).filter((row) => row.kind === 'verification' && !row.key.startsWith('fallback'))).toEqual([])
    const finished = recordedLogs('after-failure').lines.find((line) => line.includes('] finish_resource ') && line.includes('res-...'))
    expect(rows([finished])[0].message).toBe('One media item was received and verified.')
  })

  it('leaves out the desktop\'s own polling and then tells the status facts', () => {
    const polling = [
      '[2026-12-26T21:14:51Z] http_request peer=127.0.0.1:50122 request_count=1 method=GET target=/api/v1/library/summary body_bytes=0',
      '[2026-12-26T21:14:51Z] http_response peer=[::1]:50123 request_count=1 method=GET target=/health status=200',
      '[2026-12-26T21:14:51Z] http_connection_closed peer=127.0.0.1:50122 requests=1 elapsed_ms=3',
      '[2026-12-26T21:14:52Z] http_request peer=192.0.2.xx:50200 method=GET target=/api/v1/cleanup-events',
    ]
    const status = recordedStatus('second-batch-complete')
    expect(shown(rows(polling, status))).toEqual([
      ['backup', 'Backup', '5 items are safely stored in this backup space.', 'info'],
      ['verification', 'Verification', '5 items passed integrity verification.', 'info'],
      ['connection', 'Connection', "Alice's iPhone is paired and ready to reconnect automatically.", 'info'],
      ['receiver', 'Receiver', `Receiver is listening on TCP ${status.receiver_port}.`, 'info'],
    ])
  })

  it('keeps a loopback request error as activity', () => {
    const list = rows(['[2026-12-26T21:14:51Z] http_request_error peer=127.0.0.1:50122 error=connection reset by peer'])
    expect(shown(list)[0]).toEqual(['warning', 'Warning', 'A local network interruption was detected. Kestrova will retry automatically.', 'danger'])
  })

  it.each([
    ['[2026-12-26T21:14:51Z] upload.batch complete 1,234 items', 'en', 'Completed backup of 1,234 items.'],
    ['[2026-12-26T21:14:51Z] upload.batch complete 1234 items', 'zh-Hans', '已完成 1,234 项备份。'],
    ['21:14:51 wifi.network.switched failed for IMG_0042.HEIC', 'en', 'IMG_0042.HEIC needs retry after a local network interruption.'],
    ['21:14:51 wifi.network.switched for IMG_0042.HEIC', 'en', 'IMG_0042.HEIC needs retry after a local network interruption.'],
  ])('%s (%s)', (line, language, message) => {
    expect(rows([line], null, language)[0].message).toBe(message)
  })

  it('marks an interruption that failed as danger, one that did not as warning', () => {
    expect(rows(['21:14:51 wifi.network.switched failed'], null)[0]).toMatchObject({ kind: 'warning', tone: 'danger', time: '21:14:51' })
    expect(rows(['21:14:51 wifi.network.switched'], null)[0]).toMatchObject({ kind: 'warning', tone: 'warning' })
  })

  it('takes one row of each kind first, then fills in line order, four at most', () => {
    const lines = [
      '[2026-12-26T21:00:00Z] resource received IMG_1.HEIC',
      '[2026-12-26T21:00:01Z] resource received IMG_2.HEIC',
      '[2026-12-26T21:00:02Z] resource received IMG_2.HEIC',
      '[2026-12-26T21:00:03Z] receiver started',
      '[2026-12-26T21:00:04Z] hash_verified IMG_1.HEIC',
      '[2026-12-26T21:00:05Z] pair_device_success',
      '[2026-12-26T21:00:06Z] connection reset',
    ]
    expect(rows(lines, null).map((row) => row.message)).toEqual([
      'Receiving IMG_1.HEIC from the iPhone.',
      'IMG_1.HEIC passed SHA-256 verification.',
      "Alice's iPhone connected over local Wi-Fi.",
      'A local network interruption was detected. Kestrova will retry automatically.',
    ])
    expect(rows(lines.slice(0, 3), null).map((row) => row.message)).toEqual(['Receiving IMG_1.HEIC from the iPhone.', 'Receiving IMG_2.HEIC from the iPhone.'])
  })
})
