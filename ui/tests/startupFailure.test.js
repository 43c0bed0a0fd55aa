import { describe, expect, it, vi } from 'vitest'
import { diagnosticCode, failureLanguage, renderStartupFailure } from '../src/startupFailure.js'

describe('start-up failure', () => {
  it.each([
    [new TypeError('Failed to fetch dynamically imported module: /assets/App-x.js'), 'mounting', 'ui-assets'],
    ['FAILED TO FETCH DYNAMICALLY IMPORTED MODULE', 'loading', 'ui-assets'],
    [new Error('SyntaxError: Unexpected token'), 'loading', 'webview-compatibility'],
    ['syntaxerror somewhere', 'mounting', 'webview-compatibility'],
    [new Error('boom'), 'mounting', 'ui-mount'],
    [{ message: 'Unable to preload CSS for /assets/App-x.css' }, 'loading', 'ui-startup'],
    [undefined, 'loading', 'ui-startup'],
  ])('%s during %s → %s', (error, phase, code) => {
    expect(diagnosticCode(error, phase)).toBe(code)
  })

  it.each([
    [['en-US', 'zh-TW'], 'en-US', 'zh'], [['en-GB'], 'en-GB', 'en'], [[], 'zh-CN', 'zh'], [[], '', 'en'],
  ])('languages %j (%s) → %s', (languages, language, expected) => {
    expect(failureLanguage(languages, language)).toBe(expected)
  })

  it('replaces the mount element with the surface and its restart button', () => {
    const root = document.createElement('div')
    root.innerHTML = '<div class="desktop-startup-surface">Starting</div>'
    const restart = vi.fn()
    renderStartupFailure(root, 'ui-mount', 'zh', restart)
    const surface = root.querySelector('main.startup-failure')
    expect(surface.getAttribute('role')).toBe('alert')
    expect(root.querySelector('h1').textContent).toBe('界面未能正常启动')
    expect(root.querySelector('.startup-failure-actions b').textContent).toBe('ui-mount')
    expect(root.querySelector('.desktop-startup-surface')).toBeNull()
    root.querySelector('.startup-failure-restart').click()
    expect(restart).toHaveBeenCalledOnce()
  })
})
