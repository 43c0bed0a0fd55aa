// A stand-in for the desktop shell's side of the bridge, speaking the same DOM-event protocol.
// It records every call and answers from `handlers`: cmd → (args, callIndex) → value, a promise,
// or a thrown string (the native failure text). A command without a handler fails with
// "unknown command". Self-contained so that the browser tests can inject its source as it is.
export function installFakeBridge(doc, handlers) {
  const calls = []
  const counts = {}
  const reply = (detail) => doc.dispatchEvent(new CustomEvent('kestrova:reply', { detail: JSON.stringify(detail) }))
  const listener = (event) => {
    event.preventDefault()
    const message = JSON.parse(event.detail)
    if (message.probe) return
    const index = counts[message.cmd] ?? 0
    counts[message.cmd] = index + 1
    calls.push({ cmd: message.cmd, args: message.args })
    const handler = handlers[message.cmd]
    Promise.resolve()
      .then(() => {
        if (!handler) throw `unknown command \`${message.cmd}\``
        return handler(message.args, index)
      })
      .then((value) => reply({ id: message.id, ok: true, value: value ?? null }),
        (error) => reply({ id: message.id, ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) }))
  }
  doc.addEventListener('kestrova:invoke', listener)
  return {
    calls,
    names: () => calls.map((call) => call.cmd),
    of: (cmd) => calls.filter((call) => call.cmd === cmd),
    remove: () => doc.removeEventListener('kestrova:invoke', listener),
  }
}
