// The pairing link as a QR code image: the module matrix at error correction level H, drawn with
// rounded modules, blue finder centres and a "K" badge over the middle (level H carries it).
// The view shows the drawn canvas itself: a PNG data URL in an <img> is decoded on a later
// frame (well over half a second in the window), so the code would show beside an empty box.
import QRCode from 'qrcode'

export const QR_CANVAS_SIZE = 768
const QUIET_ZONE = 4
const INK = '#151b31'
const ACCENT = '#3f5bd8'
const WHITE = '#ffffff'

// The badge's odd side a and its first row and column o, in matrix modules.
export function badgeGeometry(n) {
  let size = Math.round(0.18 * n)
  if (size % 2 === 0) size += 1
  size = Math.min(11, Math.max(7, size))
  return { size, origin: Math.floor((n - size) / 2) }
}

function roundedRect(ctx, x, y, width, height, radius, color) {
  const r = Math.min(radius, width / 2, height / 2)
  ctx.beginPath()
  ctx.moveTo(x + r, y)
  ctx.lineTo(x + width - r, y)
  ctx.quadraticCurveTo(x + width, y, x + width, y + r)
  ctx.lineTo(x + width, y + height - r)
  ctx.quadraticCurveTo(x + width, y + height, x + width - r, y + height)
  ctx.lineTo(x + r, y + height)
  ctx.quadraticCurveTo(x, y + height, x, y + height - r)
  ctx.lineTo(x, y + r)
  ctx.quadraticCurveTo(x, y, x + r, y)
  ctx.closePath()
  ctx.fillStyle = color
  ctx.fill()
}

const inFinder = (r, c, n) => (r < 8 && c < 8) || (r < 8 && c >= n - 8) || (r >= n - 8 && c < 8)

// Draws the matrix on the context, whose unit is one module.
export function drawQRMatrix(ctx, matrix) {
  const n = matrix.size
  const { size: a, origin: o } = badgeGeometry(n)
  const inBadge = (r, c) => r >= o && r < o + a && c >= o && c < o + a
  ctx.fillStyle = WHITE
  ctx.fillRect(0, 0, n + 2 * QUIET_ZONE, n + 2 * QUIET_ZONE)
  for (let r = 0; r < n; r += 1) {
    for (let c = 0; c < n; c += 1) {
      if (matrix.get(r, c) && !inFinder(r, c, n) && !inBadge(r, c)) roundedRect(ctx, c + 4.1, r + 4.1, 0.8, 0.8, 0.2, INK)
    }
  }
  for (const [x, y] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
    const left = x + QUIET_ZONE
    const top = y + QUIET_ZONE
    roundedRect(ctx, left, top, 7, 7, 1.15, INK)
    roundedRect(ctx, left + 1, top + 1, 5, 5, 0.75, WHITE)
    roundedRect(ctx, left + 2, top + 2, 3, 3, 0.5, ACCENT)
  }
  const g = o + QUIET_ZONE
  roundedRect(ctx, g - 0.35, g - 0.35, a + 0.7, a + 0.7, 1.8, WHITE)
  roundedRect(ctx, g + 1, g + 1, a - 2, a - 2, 1.2, ACCENT)
  ctx.fillStyle = WHITE
  ctx.font = `800 ${0.6 * a}px -apple-system, BlinkMacSystemFont, Arial, sans-serif`
  ctx.textAlign = 'center'
  ctx.textBaseline = 'middle'
  ctx.fillText('K', g + a / 2, g + a / 2 + 0.04 * a)
}

function renderPairingQRCanvas(link, createCanvas) {
  const matrix = QRCode.create(link, { errorCorrectionLevel: 'H' }).modules
  const canvas = createCanvas()
  canvas.width = QR_CANVAS_SIZE
  canvas.height = QR_CANVAS_SIZE
  const ctx = canvas.getContext('2d')
  if (!ctx) throw new Error('Pairing QR canvas is unavailable')
  const scale = QR_CANVAS_SIZE / (matrix.size + 2 * QUIET_ZONE)
  ctx.scale(scale, scale)
  drawQRMatrix(ctx, matrix)
  return canvas
}

// The drawn canvas, or null without a link or when it cannot be drawn (the view keeps its
// placeholder).
export function drawPairingQRCode(link, createCanvas = () => document.createElement('canvas')) {
  if (!link) return null
  try {
    return renderPairingQRCanvas(link, createCanvas)
  } catch {
    return null
  }
}
