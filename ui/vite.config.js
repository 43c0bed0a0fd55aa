import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build is embedded by the desktop shell and served under a content security policy that
// allows no inline script: no module-preload polyfill, no inlined assets, and every tag carries
// the nonce placeholder that the shell replaces per answer.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  html: { cspNonce: '__CSP_NONCE__' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.js'],
  },
})
