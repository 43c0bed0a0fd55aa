// The page's side of the native bridge, injected by the shell into the top frame only, in the
// isolated script world "kestrova". Only this world has the message handler; the page reaches it
// through DOM events on `document` (see ui/src/bridge.js for the protocol). Frames and pages of
// any other origin get no listener, so nothing answers their events.
(() => {
  if (window.top !== window || location.origin !== 'kestrova-app://app') return
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke
  if (!handler) return
  const reply = (detail) =>
    document.dispatchEvent(new CustomEvent('kestrova:reply', { detail: JSON.stringify(detail) }))
  // The native side reads no message nested deeper than this; deeper ones are refused here,
  // before anything parses or copies them.
  const MAX_DEPTH = 128
  const nestsDeeperThan = (text, limit) => {
    let depth = 0
    let inString = false
    for (let i = 0; i < text.length; i += 1) {
      const c = text[i]
      if (inString) {
        if (c === '\\') i += 1
        else if (c === '"') inString = false
      } else if (c === '"') inString = true
      else if (c === '{' || c === '[') {
        depth += 1
        if (depth > limit) return true
      } else if (c === '}' || c === ']') depth -= 1
    }
    return false
  }
  const refuse = (id, error) => reply({ id: id ?? null, ok: false, error: 'invoke refused: ' + error })
  document.addEventListener('kestrova:invoke', (event) => {
    // Cancelling tells the sender synchronously that the bridge is here.
    event.preventDefault()
    // Every message but the presence probe gets exactly one reply, a refusal when it is malformed.
    if (typeof event.detail !== 'string') {
      refuse(null, 'the message is not JSON')
      return
    }
    if (nestsDeeperThan(event.detail, MAX_DEPTH)) {
      refuse(null, `the message nests deeper than ${MAX_DEPTH} levels`)
      return
    }
    let message
    try {
      message = JSON.parse(event.detail)
    } catch {
      refuse(null, 'the message is not JSON')
      return
    }
    if (!message || typeof message !== 'object' || Array.isArray(message)) {
      refuse(null, 'the message names no command')
      return
    }
    if (message.probe) return
    const { id } = message
    let sent
    try {
      sent = handler.postMessage({ cmd: message.cmd, args: message.args ?? {} })
    } catch (error) {
      // The message could not be passed on at all (arguments nested beyond what can be copied).
      refuse(id, String(error && error.message !== undefined ? error.message : error))
      return
    }
    // A result comes as its JSON text, which keeps the order of its keys.
    sent.then(
      (text) => reply({ id, ok: true, value: JSON.parse(text) }),
      (error) => reply({ id, ok: false, error: String(error && error.message !== undefined ? error.message : error) }))
  })
})()
