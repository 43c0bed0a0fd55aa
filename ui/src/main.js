// Entry: forces the light look, loads the application chunk, mounts it, and replaces the page
// with the failure surface when any of that fails.
import { createApp } from 'vue'
import { canUseRuntime, invoke } from './bridge.js'
import { diagnosticCode, failureLanguage, renderStartupFailure } from './startupFailure.js'
import { installMotionPause } from './app/motionPause.js'
import './styles/global.css'
import './styles/views/spaces.css'
import './styles/views/transfer-logs-overview.css'
import './styles/views/media-library.css'
import './styles/views/free-space.css'
import './styles/views/settings.css'

let phase = 'loading'
let failureShown = false

function showStartupFailure(error) {
  if (failureShown || phase === 'running') return
  failureShown = true
  const root = document.getElementById('app')
  if (!root) return
  const code = diagnosticCode(error, phase)
  renderStartupFailure(root, code, failureLanguage(navigator.languages, navigator.language), () => location.reload())
  if (canUseRuntime()) {
    invoke('reveal_main_window').catch((revealError) => console.error('[Kestrova startup] unable to reveal failure surface', revealError))
  }
  console.error(`[Kestrova startup:${code}]`, error)
}

window.addEventListener('error', (event) => showStartupFailure(event.error ?? event.message))
window.addEventListener('unhandledrejection', (event) => showStartupFailure(event.reason))

// Earlier versions had a dark appearance; its stored choice is dropped at every start.
try {
  localStorage.removeItem('kestrova.appearancePreference')
} catch {
  // Storage may be unavailable; the look is forced below all the same.
}
document.documentElement.setAttribute('data-kestrova-appearance', 'light')
document.documentElement.style.colorScheme = 'light'
installMotionPause()

async function start() {
  try {
    const { default: App } = await import('./App.vue')
    phase = 'mounting'
    const app = createApp(App)
    app.config.errorHandler = (error) => showStartupFailure(error)
    app.mount('#app')
    phase = 'running'
  } catch (error) {
    showStartupFailure(error)
  }
}

start()
