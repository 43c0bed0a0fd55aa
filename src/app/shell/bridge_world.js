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
  document.addEventListener('kestrova:invoke', (event) => {
    // Cancelling tells the sender synchronously that the bridge is here.
    event.preventDefault()
    let message
    try {
      message = JSON.parse(event.detail)
    } catch {
      return
    }
    if (!message || typeof message !== 'object' || message.probe) return
    const { id } = message
    handler.postMessage({ cmd: message.cmd, args: message.args ?? {} }).then(
      (value) => reply({ id, ok: true, value: value ?? null }),
      (error) => reply({ id, ok: false, error: String(error && error.message !== undefined ? error.message : error) }))
  })
})()
