// The surface that replaces the page when the front end cannot start, with its own two-language
// texts: the translation tables live in the chunk that failed.
const TEXTS = {
  en: {
    title: 'The interface could not start',
    detail: 'Your backup files are unaffected. Reopen Kestrova, and keep this diagnostic code if the issue continues.',
    restart: 'Restart',
    code: 'Diagnostic code',
  },
  zh: {
    title: '界面未能正常启动',
    detail: '备份文件没有受到影响。请重新打开 Kestrova；如果问题仍然存在，请保留此诊断代码。',
    restart: '重新启动',
    code: '诊断代码',
  },
}

export function failureMessage(error) {
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message
  return String(error)
}

export function diagnosticCode(error, phase) {
  const message = failureMessage(error).toLowerCase()
  if (message.includes('failed to fetch dynamically imported module')) return 'ui-assets'
  if (message.includes('syntaxerror')) return 'webview-compatibility'
  if (phase === 'mounting') return 'ui-mount'
  return 'ui-startup'
}

export function failureLanguage(languages, language) {
  const list = languages && languages.length > 0 ? languages : [language]
  return list.some((tag) => typeof tag === 'string' && tag.toLowerCase().startsWith('zh')) ? 'zh' : 'en'
}

function element(doc, tag, className, text) {
  const node = doc.createElement(tag)
  if (className) node.className = className
  if (text !== undefined) node.textContent = text
  return node
}

export function renderStartupFailure(root, code, languageKey, onRestart) {
  const doc = root.ownerDocument
  const texts = TEXTS[languageKey]
  const surface = element(doc, 'main', 'startup-failure')
  surface.setAttribute('role', 'alert')
  surface.setAttribute('aria-live', 'assertive')
  const panel = element(doc, 'section', 'startup-failure-panel')
  const mark = element(doc, 'span', 'startup-failure-mark', '!')
  mark.setAttribute('aria-hidden', 'true')
  const actions = element(doc, 'div', 'startup-failure-actions')
  const restart = element(doc, 'button', 'startup-failure-restart', texts.restart)
  restart.type = 'button'
  restart.addEventListener('click', onRestart)
  const codeLine = element(doc, 'p', '', `${texts.code} `)
  codeLine.append(element(doc, 'b', '', code))
  actions.append(restart, codeLine)
  panel.append(mark, element(doc, 'p', 'startup-failure-eyebrow', 'KESTROVA DESKTOP'), element(doc, 'h1', '', texts.title),
    element(doc, 'p', 'startup-failure-detail', texts.detail), actions)
  surface.append(panel)
  root.replaceChildren(surface)
}
