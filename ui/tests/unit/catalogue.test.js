import { describe, expect, it } from 'vitest'
import catalogue from '../../src/i18n/catalogue.json'

const LANGUAGES = ['zh-Hans', 'zh-Hant']

// Keys whose text is the same in every language.
const SAME_IN_ALL = new Set(['0 B', '{width} MHz', 'iPhone', 'iPhone / iPad', '{received} / {total}'])

// Placeholder names the views fill in; anything else is a typo in a key.
const PLACEHOLDER_NAMES = new Set([
  'active', 'capacity', 'channel', 'checked', 'count', 'detail', 'device', 'end', 'extension', 'failed',
  'folder', 'hash', 'hours', 'id', 'imported', 'label', 'latency', 'location', 'matched', 'minutes', 'name',
  'passed', 'path', 'pending', 'percent', 'port', 'query', 'received', 'resource', 'seconds', 'shortcut',
  'shown', 'size', 'speed', 'start', 'status', 'time', 'total', 'type', 'uploading', 'value', 'verified',
  'version', 'width',
])

// Rows whose Chinese wording is fixed; they set the tone for the rest.
const FIXED_ROWS = [
  ['Launch Kestrova at login', '登录电脑时启动 Kestrova', '登入電腦時啟動 Kestrova'],
  ['Kestrova Desktop', 'Kestrova 桌面端', 'Kestrova 桌面端'],
  ['Receiver is ready. Kestrova will resume automatically when the iPhone reconnects.', '本地备份服务已就绪；iPhone 重新连接后会自动续传。', '本地備份服務已就緒；iPhone 重新連線後會自動續傳。'],
  ['Close-to-background keeps receivers available when the main window is hidden.', '主窗口隐藏后，Kestrova 仍可在后台接收备份。', '主視窗隱藏後，Kestrova 仍可在後臺接收備份。'],
  ['Version {version} is ready to install.', '版本 {version} 已可安装。', '版本 {version} 已可安裝。'],
  ['{count} backup space(s)', '{count} 个备份空间', '{count} 個備份空間'],
  ['{count} item(s)', '{count} 项', '{count} 項'],
  ['Showing {count} line(s) from the last {minutes} minutes.', '正在显示最近 {minutes} 分钟的 {count} 行日志。', '正在顯示最近 {minutes} 分鐘的 {count} 行日誌。'],
  ['{hours}h {minutes}m', '{hours} 小时 {minutes} 分钟', '{hours} 小時 {minutes} 分鐘'],
  ['Today {time}', '今天 {time}', '今天 {time}'],
  ['Open Kestrova from the status icon. Choose Quit Kestrova in its menu to stop receiving.', '点击系统状态图标重新打开；在图标菜单中选择“退出 Kestrova”才会停止接收。', '點選系統狀態圖示重新開啟；在圖示選單中選擇“退出 Kestrova”才會停止接收。'],
  ['No backup spaces match “{query}”.', '没有与“{query}”匹配的备份空间。', '沒有與“{query}”匹配的備份空間。'],
  ['Checking for updates…', '正在检查更新…', '正在檢查更新…'],
  ['metadata · logs · verification evidence', '元数据 · 日志 · 校验证据', '後設資料 · 日誌 · 校驗證據'],
  ['Interface language', '界面语言', '介面語言'],
  ['Photos and videos', '照片和视频', '照片和影片'],
  ['Preferences', '偏好设置', '偏好設定'],
  ['Wi-Fi details unavailable', 'Wi-Fi 信息不可用', 'Wi-Fi 資訊不可用'],
  ['Estimated speed comparison: {value}', '速度提升参考：{value}', '速度提升參考：{value}'],
  ['Beta', 'Beta 测试', 'Beta 測試'],
  ['Canary', '内部预览', '內部預覽'],
  ['Stable', '稳定版', '穩定版'],
  ['Development', '开发版本', '開發版本'],
  ['Flat', '扁平', '扁平'],
  ['Use English inside Kestrova.', '在 Kestrova 内使用英文。', '在 Kestrova 內使用英文。'],
  ['Use Simplified Chinese inside Kestrova.', '在 Kestrova 内使用简体中文。', '在 Kestrova 內使用簡體中文。'],
  ['Use Traditional Chinese inside Kestrova.', '在 Kestrova 内使用繁體中文。', '在 Kestrova 內使用繁體中文。'],
]

const HAN = '\\p{Script=Han}'
const placeholders = (text) => [...text.matchAll(/\{([A-Za-z0-9_]+)\}/g)].map((match) => match[1])
const sortedSet = (list) => [...new Set(list)].sort()
const byKey = new Map(catalogue.map((row) => [row.en, row]))

// Lists each offending row as "key → text" so a failure names what to fix.
function offenders(test) {
  const found = []
  for (const row of catalogue) {
    for (const language of LANGUAGES) {
      if (test(row[language], language, row)) found.push(`${language}: ${row.en} → ${row[language]}`)
    }
  }
  return found
}

describe('message catalogue', () => {
  it('has one complete row per key, grouped by view', () => {
    expect(catalogue.length).toBeGreaterThan(1000)
    const shapes = catalogue.filter(
      (row) => Object.keys(row).sort().join() !== 'en,group,zh-Hans,zh-Hant'
        || ['group', 'en', ...LANGUAGES].some((field) => typeof row[field] !== 'string' || row[field].trim() === ''),
    )
    expect(shapes).toEqual([])
    expect(offenders((text) => text !== text.trim())).toEqual([])
    // Groups are contiguous: a group heading never comes back after another one.
    const order = catalogue.map((row) => row.group).filter((group, index, all) => group !== all[index - 1])
    expect(order).toEqual([...new Set(order)])
  })

  it('has unique keys', () => {
    const seen = new Set()
    const duplicates = catalogue.map((row) => row.en).filter((key) => seen.has(key) || !seen.add(key))
    expect(duplicates).toEqual([])
  })

  it('keeps exactly the placeholders of the key in each translation', () => {
    const unknown = catalogue.flatMap((row) => placeholders(row.en).filter((name) => !PLACEHOLDER_NAMES.has(name)))
    expect(unknown).toEqual([])
    expect(offenders((text, _language, row) => sortedSet(placeholders(text)).join() !== sortedSet(placeholders(row.en)).join())).toEqual([])
    // A brace that is not part of a well-formed placeholder means a broken one.
    expect(offenders((text) => /[{}]/.test(text.replace(/\{[A-Za-z0-9_]+\}/g, '')))).toEqual([])
  })

  it('translates every key except the few that read the same in all languages', () => {
    expect(offenders((text, _language, row) => text === row.en && !SAME_IN_ALL.has(row.en))).toEqual([])
    for (const key of SAME_IN_ALL) {
      expect(byKey.get(key), key).toEqual(expect.objectContaining({ 'zh-Hans': key, 'zh-Hant': key }))
    }
    // Every translation has Chinese in it unless it is one of those keys.
    expect(offenders((text, _language, row) => !SAME_IN_ALL.has(row.en) && !new RegExp(HAN, 'u').test(text))).toEqual([])
  })

  it('uses the fixed wording of the reference rows', () => {
    const actual = FIXED_ROWS.map(([key]) => {
      const row = byKey.get(key)
      return row ? [key, row['zh-Hans'], row['zh-Hant']] : [key, 'missing', 'missing']
    })
    expect(actual).toEqual(FIXED_ROWS)
  })

  it('uses full-width punctuation next to Chinese characters', () => {
    const ascii = '[,.;:?()]'
    const touching = new RegExp(`${HAN}${ascii}|${ascii}${HAN}`, 'u')
    expect(offenders((text) => touching.test(text))).toEqual([])
    // The Traditional table is shipped as one comma-separated text.
    expect(offenders((text, language) => language === 'zh-Hant' && text.includes(','))).toEqual([])
    // An English "!" or a straight quote never stands in Chinese text.
    expect(offenders((text) => /["!]/.test(text))).toEqual([])
  })

  it('keeps the ellipsis, the middle-dot separators and the quoted text of the key', () => {
    const count = (text, mark) => text.split(mark).length - 1
    expect(offenders((text, _language, row) => count(text, '…') !== count(row.en, '…'))).toEqual([])
    expect(offenders((text, _language, row) => count(text, ' · ') !== count(row.en, ' · '))).toEqual([])
    // Translations may quote a menu entry the key names bare, but never lose a quote.
    expect(offenders((text, _language, row) => count(text, '“') < count(row.en, '“') || count(text, '“') !== count(text, '”'))).toEqual([])
  })

  it('spaces Latin words, numbers and placeholders from Chinese characters', () => {
    const word = '[A-Za-z0-9{}%]'
    const glued = new RegExp(`${HAN}${word}|${word}${HAN}`, 'u')
    expect(offenders((text) => glued.test(text))).toEqual([])
    // Technical words stay in Latin letters; only the product word may be dropped or added.
    for (const word of ['iPhone', 'iPad', 'Wi-Fi', 'SHA-256', 'TCP', 'HTTPS', 'GHz', 'MHz', 'M/s', 'Linux']) {
      expect(offenders((text, _language, row) => row.en.includes(word) && !text.includes(word)), word).toEqual([])
    }
  })

  it('counts with measure words instead of an English plural marker', () => {
    expect(offenders((text) => text.includes('(s)'))).toEqual([])
  })

  it('uses Taiwan vocabulary in Traditional Chinese and no Traditional vocabulary in Simplified Chinese', () => {
    // Mainland words (in Traditional characters) and Simplified-only characters that a
    // character-by-character conversion or a pasted Simplified text would leave behind.
    const mainland = /視頻|文件|網絡|局域網|以太網(?!路)|設備|設置|界面|元數據|信息|加載|打開|點擊|支持|磁盤|硬盤|連接(?!埠)/
    const simplifiedOnly = /[这们设备网络视频个发连数据库点击开关载项选择认证时间录务线档资讯区盘码户]/
    expect(offenders((text, language) => language === 'zh-Hant' && (mainland.test(text) || simplifiedOnly.test(text)))).toEqual([])
    const taiwan = /影片|檔案|資料夾|網路|區域網|裝置|連線|設定|介面|後設資料|資訊|載入|開啟|點選|支援|磁碟|硬碟/
    expect(offenders((text, language) => language === 'zh-Hans' && taiwan.test(text))).toEqual([])
  })

  it('names no program or setting of another desktop platform', () => {
    const foreign = /\bmacOS\b|\bMac\b|Finder|System (Settings|Preferences)|menu bar|\bDock\b|caffeinate|Full Disk Access|Keychain|networksetup|system_profiler|Disk Utility|Low Power Mode|notari[sz]ed|Authenticode|\bWindows\b|assertion|login items/
    expect(catalogue.filter((row) => foreign.test(row.en)).map((row) => row.en)).toEqual([])
  })
})
