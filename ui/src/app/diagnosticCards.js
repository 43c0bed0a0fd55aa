// The six system-check cards of the logs view: each with a tone, three facts and an action,
// read from the space's status, the environment check, the Wi-Fi check, the connection test
// and the settings.

export const TONE_LABELS = { ok: 'Normal', warning: 'Needs attention', failure: 'Failed' }

const n = (value) => Number(value) || 0
const slashes = (path) => String(path ?? '').trim().replaceAll('\\', '/')

// Home folders are shown from "~/"; long paths by their last two components.
export function shortPath(path, translate) {
  const text = slashes(path)
  if (text === '') return translate('No folder selected')
  const home = /^(?:\/home\/[^/]+|\/root)\/(.*)$/.exec(text)
  if (home) return `~/${home[1]}`
  const parts = text.split('/').filter((part) => part !== '')
  return parts.length > 2 ? `.../${parts.slice(-2).join('/')}` : text
}

// The volume a folder lies on, named as the file manager names a removable drive: the label
// its mount point carries under /media/USER, /run/media/USER or /mnt; else the system disk.
export function volumeLabel(path, platform, translate) {
  const parts = slashes(path).split('/')
  const mount = parts[1] === 'media' ? 3 : parts[1] === 'run' && parts[2] === 'media' ? 4 : parts[1] === 'mnt' ? 2 : 0
  if (mount > 0) return parts[mount] ? parts[mount] : translate('Backup volume')
  return translate(platform === 'windows' ? 'Backup drive' : 'System disk')
}

export function diagnosticToneCounts(cards) {
  const counts = { ok: 0, warning: 0, failure: 0 }
  for (const card of cards) counts[card.tone] += 1
  return counts
}

// env: space, status, environmentCheck, networkDiagnostics, roundTripMs, settings, isPreview,
// translate, formatDuration, formatDecimalSize, formatSpeed
export function diagnosticCards(env) {
  const t = env.translate
  const status = env.status ?? {}
  const check = env.environmentCheck
  const network = env.networkDiagnostics
  const port = status.receiver_port
  const running = Boolean(status.receiver_running)
  const folderOk = Boolean(status.path_exists && status.path_is_directory)
  const path = env.space?.path ?? ''
  const checked = Boolean(check) && !env.isPreview
  const reachable = Boolean(check?.receiver_reachable)

  const signal = () => {
    if (typeof network.signal_dbm === 'number') return `${network.signal_dbm} dBm`
    if (typeof network.signal_quality_percent === 'number') return `${network.signal_quality_percent}%`
    return t('Unavailable')
  }
  const networkInterface = () => {
    if (network.connection_type === 'ethernet') return t('Ethernet')
    const joined = [network.active_interface, network.wifi_band].filter(Boolean).join(' · ')
    return joined || t('Wi-Fi details unavailable')
  }
  const severityTone = { high: 'failure', medium: 'warning' }

  const capacity = n(status.backup_volume_capacity_bytes)
  const available = n(status.backup_volume_available_bytes)
  const share = capacity > 0 ? available / capacity : 0
  const diskTone = capacity <= 0 ? 'warning' : share < 0.05 ? 'failure' : share < 0.15 ? 'warning' : 'ok'
  const usedPercent = capacity > 0 ? Math.min(Math.max(((capacity - available) / capacity) * 100, 0), 100) : 0

  const keepAvailable = Boolean(env.settings?.keep_receiver_available_from_tray)
  const preventSleep = Boolean(env.settings?.warn_before_sleep_interrupts)
  const speed = n(status.active_upload_bytes_per_second)

  const cards = [
    {
      id: 'receiver', icon: 'server', title: t('Local receiver'), tone: running ? 'ok' : 'failure',
      facts: [
        { label: t('Listen address'), value: running && port ? `0.0.0.0:${port}` : t('Not listening') },
        { label: t('Protocol'), value: t('TCP · local token authentication') },
        // Counted in seconds for its first minute: shown as live text.
        { label: t('Uptime'), value: n(status.receiver_uptime_seconds) > 0 ? env.formatDuration(status.receiver_uptime_seconds) : t('Not running'), live: true },
      ],
      action: { id: 'restart-receiver', label: t('Restart receiver') },
    },
    {
      id: 'folder', icon: 'folder-open', title: t('Backup folder'), tone: folderOk ? 'ok' : 'warning',
      facts: [
        { label: t('Path'), value: shortPath(path, t), tooltip: path },
        { label: t('Folder status'), value: folderOk ? t('Available') : t('Not found') },
        { label: t('Owner'), value: check?.desktop_user_label || t('Current desktop user') },
      ],
      action: { id: 'open-folder', label: t('Open backup folder') },
    },
    {
      id: 'listener', icon: 'shield-alert', title: t('Local network listener'), tone: checked && reachable ? 'ok' : 'warning',
      facts: [
        { label: t('System guidance'), value: checked ? t('Guidance available') : t('Run system check') },
        { label: t('Receiver probe'), value: checked ? (reachable ? t('Responded locally') : t('Needs attention')) : t('Run system check') },
        { label: t('Inbound port {port}', { port: port ?? '—' }), value: running ? t('Listening') : t('Not listening') },
      ],
      hint: t('Kestrova verifies the local receiver and shows firewall guidance. iPhone reachability is confirmed only after a device connects.'),
      action: { id: 'firewall', label: t('Open firewall settings') },
    },
    {
      id: 'network', icon: 'wifi', title: t('Wi-Fi · LAN reachability'), tone: network ? severityTone[network.bottleneck_severity] ?? 'ok' : 'warning',
      facts: [
        { label: t('Network interface'), value: network ? networkInterface() : t('Run connection test') },
        {
          label: t('Signal / bandwidth'),
          value: network ? [signal(), network.channel_width_mhz ? `${network.channel_width_mhz} MHz` : ''].filter(Boolean).join(' · ') : t('Not checked'),
        },
        { label: t('Receiver RTT'), value: env.roundTripMs ? t('{latency} ms · receiver responded', { latency: env.roundTripMs }) : t('Run connection test') },
      ],
      action: { id: 'connection-test', label: t('Run connection test') },
    },
    {
      id: 'disk', icon: 'hard-drive-download', title: t('Disk available space'), tone: diskTone,
      facts: [
        { label: t('Volume'), value: volumeLabel(path, check?.platform, t) },
        // Moves with every write to the disk: shown as live text.
        { label: t('Available / total'), value: capacity > 0 ? `${env.formatDecimalSize(available)} / ${env.formatDecimalSize(capacity)}` : t('Not loaded'), live: true },
        { label: t('Write speed'), value: speed > 0 ? env.formatSpeed(speed) : t('Measured during transfer') },
      ],
      // In whole percents: a busy disk changes its free space every second, and each new value
      // of the bar lays the logs panel out and repaints it whole.
      bar: Math.round(usedPercent),
      action: { id: 'disk', label: t('Open disk utility') },
    },
    {
      id: 'background', icon: 'activity', title: t('Background · prevent sleep'),
      tone: !keepAvailable || !preventSleep || check?.sleep_prevention_error ? 'warning' : 'ok',
      facts: [
        { label: t('During backup'), value: preventSleep ? t('Prevent system sleep') : t('System sleep allowed') },
        { label: t('Display'), value: t('Display may sleep') },
        { label: t('Power profile'), value: t('Follow system setting') },
      ],
      action: { id: 'energy', label: t('Adjust energy policy') },
    },
  ]
  return cards.map((card) => ({ ...card, toneLabel: t(TONE_LABELS[card.tone]) }))
}
