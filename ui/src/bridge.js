// Page side of the native bridge.
//
// Protocol (the desktop shell implements the other side in an isolated script world of the top
// frame; the page never sees a native object):
//   request  the page dispatches on `document` a cancelable
//            CustomEvent('kestrova:invoke', { detail: JSON.stringify({ id, cmd, args }) })
//   presence the shell's listener calls preventDefault() on every such event, so dispatchEvent()
//            returning false tells the page synchronously that the shell is there. canUseRuntime()
//            sends { probe: true } (no id, no cmd), which the shell answers with nothing.
//   reply    the shell dispatches on `document`
//            CustomEvent('kestrova:reply', { detail: JSON.stringify({ id, ok: true, value }) }) or
//            CustomEvent('kestrova:reply', { detail: JSON.stringify({ id, ok: false, error }) })
//            where `error` is the command's own failure text (a plain string; the two update
//            commands send their snake_case error code). invoke() rejects with that string.
//   args     one JSON object with camelCase keys ({} for commands without arguments); results
//            carry snake_case keys.
//
// Window operations of the page's own title bar go through invoke() under reserved names that
// the shell serves for the calling window itself:
//   "window_minimize"          no arguments
//   "window_toggle_maximize"   no arguments
//   "window_close"             no arguments (the shell hides the main window instead)
//   "window_start_dragging"    no arguments; starts a move of the window with the pressed button
//   "window_set_theme"         { theme: "light" }
//   "app_quit"                 no arguments; the application quits as from the tray's Quit
//   each resolves with null.

const INVOKE_EVENT = 'kestrova:invoke'
const REPLY_EVENT = 'kestrova:reply'

const waiting = new Map()
let sequence = 0

function onReply(event) {
  let message
  try {
    message = JSON.parse(event.detail)
  } catch {
    return
  }
  const pending = message && waiting.get(message.id)
  if (!pending) return
  waiting.delete(message.id)
  if (message.ok) pending.resolve(message.value ?? null)
  else pending.reject(typeof message.error === 'string' ? message.error : String(message.error ?? 'native command failed'))
}

if (typeof document !== 'undefined') document.addEventListener(REPLY_EVENT, onReply)

// True when the shell took the event, that is when its listener cancelled it.
function send(detail) {
  if (typeof document === 'undefined') return false
  const event = new CustomEvent(INVOKE_EVENT, { detail: JSON.stringify(detail), cancelable: true })
  return !document.dispatchEvent(event)
}

export function canUseRuntime() {
  return send({ probe: true })
}

export function invoke(cmd, args) {
  return new Promise((resolve, reject) => {
    const id = ++sequence
    waiting.set(id, { resolve, reject })
    if (!send({ id, cmd, args: args ?? {} })) {
      waiting.delete(id)
      reject(`native bridge unavailable for ${cmd}`)
    }
  })
}

// The current window's handle, or null in an ordinary browser.
export function currentWindow() {
  if (!canUseRuntime()) return null
  return {
    minimize: () => invoke('window_minimize'),
    toggleMaximize: () => invoke('window_toggle_maximize'),
    close: () => invoke('window_close'),
    startDragging: () => invoke('window_start_dragging'),
    setTheme: (theme) => invoke('window_set_theme', { theme }),
  }
}

// A rejection value as text: an error object's message, else the value itself.
export function errorText(error) {
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message
  return String(error ?? '')
}
