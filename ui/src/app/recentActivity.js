// The overview's recent activity: at most four rows classified from receiver log lines, one of
// each kind first, then filled with what the space's status says when the log is quiet.
import { formatLogTime } from '../i18n/formatters.js'

const ROW_LIMIT = 4
const FIRST_KINDS = ['backup', 'verification', 'connection', 'warning']
const TAGS = { backup: 'Backup', verification: 'Verification', connection: 'Connection', warning: 'Warning', receiver: 'Receiver' }

const STAMPED = /^\[([^\]]+)\]\s*([\s\S]*)$/
const CLOCK_LED = /^(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\s*([\s\S]*)$/
const MEDIA_NAMES = /[\p{L}\p{N}][\p{L}\p{N}_@()+.-]*\.(?:heic|heif|jpg|jpeg|png|dng|raw|mov|mp4|m4v)(?![\p{L}\p{N}])/giu
const ITEM_COUNT = /(\d{1,3}(?:,\d{3})+|\d+)\s*(?:items?|resources?|files?|photos?|videos?)(?![\p{L}\p{N}])/iu
const HTTP_EVENT = /(?<![\p{L}\p{N}_])(?:http_request|http_response|http_connection_closed)(?![\p{L}\p{N}_])/u
const LOOPBACK_PEER = /peer=\[?(?:127\.0\.0\.1|::1)\b/
const POLLED_PATHS = ['/health', '/api/v1/library', '/api/v1/cleanup-events']
// A failed check mentions SHA-256 too; it must not read as a passed one.
const REPORTS_FAILURE = /fail|error|mismatch/
// The log's identifier mask ("res-...heic") is not a file name.
const MASKED = '...'

function split(line) {
  const stamped = STAMPED.exec(line)
  if (stamped) return { dateTime: stamped[1], body: stamped[2] }
  const clock = CLOCK_LED.exec(line)
  if (clock) return { dateTime: clock[1], body: clock[2] }
  return { dateTime: '', body: line }
}

// The desktop's own polling of its receiver is not activity.
function isDesktopPolling(lower) {
  if (HTTP_EVENT.test(lower) && LOOPBACK_PEER.test(lower)) return true
  return lower.includes('method=get') && POLLED_PATHS.some((path) => lower.includes(path))
}

const RULES = [
  {
    kind: 'warning',
    test: (b) => ['networkmonitor', 'wifi.network.switched', 'wi-fi path changed', 'connection restored', 'http_request_error', 'connection reset', 'paused at confirmed byte offset'].some((w) => b.includes(w))
      || /waiting for (?:an )?(?:iphone )?retry/.test(b),
    tone: (b) => (/error|failed|paused/.test(b) ? 'danger' : 'warning'),
    message: (t, { name }) => (name ? t('{name} needs retry after a local network interruption.', { name }) : t('A local network interruption was detected. Kestrova will retry automatically.')),
  },
  {
    kind: 'verification',
    test: (b) => !REPORTS_FAILURE.test(b) && (['verifyengine', 'verification', 'hash_verified'].some((w) => b.includes(w)) || /sha-?256/.test(b)
      || (b.includes('/finish') && b.includes('status=200'))),
    message: (t, { name }) => (name ? t('{name} passed SHA-256 verification.', { name }) : t('One media item was received and verified.')),
  },
  {
    kind: 'backup',
    test: (b) => !REPORTS_FAILURE.test(b) && (b.includes('batch complete') || /(?:upload|backup)[._\s][\s\S]*complete/.test(b)),
    message: (t, { count, formatCount }) => (count > 0 ? t('Completed backup of {count} items.', { count: formatCount(count) }) : t('Backup batch completed successfully.')),
  },
  {
    kind: 'connection',
    test: (b) => ['pairingservice', 'pair.device.connected', 'pair.session.paired', 'trusted session', 'handshake accepted', 'paired device'].some((w) => b.includes(w))
      || /pair(?:ing)?[._\s][\s\S]*success/.test(b),
    message: (t, { device }) => t('{device} connected over local Wi-Fi.', { device }),
  },
  {
    kind: 'backup',
    test: (b) => ['receiver.chunk.received', 'received from local peer', 'upload lanes active', 'batch receiving', 'resource received'].some((w) => b.includes(w)),
    message: (t, { name }) => (name ? t('Receiving {name} from the iPhone.', { name }) : t('Receiving media from the iPhone.')),
  },
  {
    kind: 'receiver',
    test: (b) => ['receiver advertised', 'listener started', 'receiver started'].some((w) => b.includes(w)) || /tcp\s*\d+[\s\S]*ready/.test(b),
    message: (t) => t('The local receiver is ready for iPhone connections.'),
  },
]

// env: translate, language, deviceLabel (the space's device label), formatCount (activity counts)
function classify(line, position, env) {
  const { dateTime, body } = split(line)
  const lower = body.toLowerCase()
  if (isDesktopPolling(lower)) return null
  const rule = RULES.find((candidate) => candidate.test(lower))
  if (!rule) return null
  const countMatch = ITEM_COUNT.exec(body)
  const facts = {
    name: [...body.matchAll(MEDIA_NAMES)].map((match) => match[0]).find((name) => !name.includes(MASKED)) ?? '',
    count: countMatch ? Number(countMatch[1].replaceAll(',', '')) : 0,
    device: env.deviceLabel,
    formatCount: env.formatCount,
  }
  return row(`${position}-${line}`, rule.kind, dateTime, rule.message(env.translate, facts), rule.tone?.(lower) ?? 'info', position, env)
}

function row(key, kind, dateTime, message, tone, position, env) {
  return {
    key, kind, dateTime, time: formatLogTime(dateTime, env.language), tag: env.translate(TAGS[kind]), message, tone, position,
  }
}

function choose(rows) {
  const chosen = []
  const same = (a, b) => a.kind === b.kind && a.message === b.message
  const take = (candidate) => {
    if (chosen.length < ROW_LIMIT && !chosen.includes(candidate) && !chosen.some((entry) => same(entry, candidate))) chosen.push(candidate)
  }
  for (const kind of FIRST_KINDS) {
    const first = rows.find((entry) => entry.kind === kind)
    if (first) take(first)
  }
  rows.forEach(take)
  return chosen
}

function statusFacts(status, env, firstPosition) {
  const t = env.translate
  const verified = Number(status?.verified_resource_count) || 0
  const facts = []
  if (verified > 0 && status.latest_upload_at) {
    facts.push(['backup', status.latest_upload_at, t('{count} items are safely stored in this backup space.', { count: env.formatCount(verified) })])
  }
  if (verified > 0) facts.push(['verification', status.latest_upload_at ?? '', t('{count} items passed integrity verification.', { count: env.formatCount(verified) })])
  if (status?.device_id) facts.push(['connection', status.device_last_seen_at ?? '', t('{device} is paired and ready to reconnect automatically.', { device: env.deviceLabel })])
  if (status?.receiver_running) {
    facts.push(['receiver', '', status.receiver_port
      ? t('Receiver is listening on TCP {port}.', { port: status.receiver_port })
      : t('The local receiver is ready for iPhone connections.')])
  }
  return facts.map(([kind, dateTime, message], i) => row(`fallback-${kind}`, kind, dateTime, message, 'info', firstPosition + i, env))
}

// lines: the space's recent log lines (oldest first); status: its local status.
export function recentActivityRows(lines, status, env) {
  const classified = (lines ?? []).map((line, position) => classify(line, position, env)).filter(Boolean)
  const chosen = choose(classified)
  for (const fact of statusFacts(status, env, (lines ?? []).length)) {
    if (chosen.length >= ROW_LIMIT) break
    if (!chosen.some((entry) => entry.kind === fact.kind)) chosen.push(fact)
  }
  return chosen.sort((a, b) => a.position - b.position).slice(0, ROW_LIMIT)
}
