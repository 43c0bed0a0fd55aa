// Keeps Tab and Shift+Tab inside a dialog: from the last element to the first and back; with
// nothing to reach, focus stays on the dialog itself. `reachable` narrows the candidates further.
export function trapTab(event, root, selector, reachable = () => true) {
  if (event.key !== 'Tab' || !root) return
  const items = [...root.querySelectorAll(selector)].filter((element) => !element.closest('[hidden]') && reachable(element))
  event.preventDefault()
  if (items.length === 0) {
    root.focus()
    return
  }
  const index = items.indexOf(document.activeElement)
  const next = event.shiftKey
    ? (index <= 0 ? items[items.length - 1] : items[index - 1])
    : (index === -1 || index === items.length - 1 ? items[0] : items[index + 1])
  next.focus()
}
