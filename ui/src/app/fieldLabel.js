// A field label followed by a colon: the full-width one after a CJK ideograph anywhere in it.
export function withColon(label) {
  const text = String(label ?? '').trim()
  if (text.endsWith(':') || text.endsWith('：')) return text
  return /[\u3400-\u9fff]/u.test(text) ? `${text}：` : `${text}:`
}
