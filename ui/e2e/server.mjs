// Serves the built front end on loopback the way the desktop shell serves its asset table: an
// unknown path gets the start-up page, and HTML answers carry the shell's content security policy
// with the nonce placeholder replaced.
import { createServer } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

export const NONCE = 'kestrova-e2e-nonce'
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  `style-src 'self' 'unsafe-inline' 'nonce-${NONCE}'`,
  "img-src 'self' data:",
  "connect-src 'self'",
  'media-src \'self\' asset: http://asset.localhost',
].join('; ')

const MIME = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.json': 'application/json',
}

// `refuse`: a test hook that answers 404 for paths it returns true for (a chunk that fails to load).
export async function startServer({ root = fileURLToPath(new URL('../dist/', import.meta.url)), refuse = () => false } = {}) {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://localhost').pathname))
    if (refuse(path)) {
      response.writeHead(404)
      response.end()
      return
    }
    let file = join(root, path)
    if (!file.startsWith(root) || path === sep) file = join(root, 'index.html')
    let body
    try {
      body = await readFile(file)
    } catch {
      file = join(root, 'index.html')
      body = await readFile(file)
    }
    const headers = { 'Content-Type': MIME[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' }
    if (file.endsWith('.html')) {
      body = body.toString().replaceAll('__CSP_NONCE__', NONCE)
      headers['Content-Security-Policy'] = CONTENT_SECURITY_POLICY
    }
    response.writeHead(200, headers)
    response.end(body)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { server, url: `http://127.0.0.1:${server.address().port}/` }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { url } = await startServer()
  console.log(`serving dist/ at ${url}`)
}
