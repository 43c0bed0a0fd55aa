// Arrow keys (wrapping), Home and End in a radio group: the key picks the neighbouring option,
// which is selected at once, and focus follows it.
const STEPS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }

// The id the key moves to, or null for a key the group leaves alone.
export function radioKeyTarget(key, ids, current) {
  if (ids.length === 0) return null
  if (key === 'Home') return ids[0]
  if (key === 'End') return ids[ids.length - 1]
  const step = STEPS[key]
  if (!step) return null
  const index = Math.max(0, ids.indexOf(current))
  return ids[(index + step + ids.length) % ids.length]
}

// Handles the key on a group element whose radios carry `data-radio-id`; calls select (id).
export function onRadioGroupKey(event, ids, current, select) {
  const target = radioKeyTarget(event.key, ids, current)
  if (target === null) return
  event.preventDefault()
  select(target)
  const group = event.currentTarget
  queueMicrotask(() => group?.querySelector(`[data-radio-id="${CSS.escape(target)}"]`)?.focus())
}
