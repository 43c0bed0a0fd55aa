// Quitting from the window, and the one explanation the shell asks the page for when the window
// closes while no tray can bring it back and no notification server could tell it: the shell
// dispatches a cancelable EXPLAIN_CLOSE_EVENT on `document`; cancelling it says the page shows
// the sheet, whose answer then hides the window or quits.
import { ref } from 'vue'
import { canUseRuntime, currentWindow, invoke } from '../bridge.js'

export const EXPLAIN_CLOSE_EVENT = 'kestrova:explain-close'

export function useQuit() {
  const canQuit = canUseRuntime()
  const explainingClose = ref(false)
  const failed = (action) => (error) => console.error(`[Kestrova Desktop] ${action} failed`, error)

  function quit() {
    explainingClose.value = false
    return invoke('app_quit').catch(failed('quit'))
  }
  function hideWindow() {
    explainingClose.value = false
    return currentWindow()?.close().catch(failed('close window'))
  }
  function onExplainClose(event) {
    event.preventDefault()
    explainingClose.value = true
  }
  return {
    canQuit, explainingClose, quit, hideWindow,
    listen: () => document.addEventListener(EXPLAIN_CLOSE_EVENT, onExplainClose),
    stopListening: () => document.removeEventListener(EXPLAIN_CLOSE_EVENT, onExplainClose),
  }
}
