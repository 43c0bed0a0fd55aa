// The sidebar's search over backup spaces: Unicode-normalized tokens that must all occur in a
// space's name, folder label or status word, and the pieces of a text to mark as matches.

// NFKC, lower case by locale rules, runs of white space folded to one blank.
export function normalizeSearchText(text) {
  return String(text ?? '').normalize('NFKC').toLocaleLowerCase().replace(/\s+/gu, ' ').trim()
}

export function searchTokens(query) {
  return normalizeSearchText(query).split(' ').filter((token) => token !== '')
}

// The spaces (with their list position) whose search text holds every token, in list order.
export function searchBackupSpaces(spaces, tokens, locationLabel, receiverLabel) {
  const entries = spaces.map((space, index) => ({ space, index }))
  if (tokens.length === 0) return entries
  return entries.filter(({ space }) => {
    const text = normalizeSearchText([space.name, locationLabel(space.path), receiverLabel(space)].join(' '))
    return tokens.every((token) => text.includes(token))
  })
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

// [{ text, marked }]: one plain piece when there is nothing to look for.
export function highlightPieces(text, tokens) {
  const value = String(text ?? '')
  if (tokens.length === 0) return [{ text: value, marked: false }]
  const pattern = [...tokens].sort((a, b) => b.length - a.length).map(escapeRegExp).join('|')
  return value.split(new RegExp(`(${pattern})`, 'giu'))
    .filter((piece) => piece !== '')
    .map((piece) => ({ text: piece, marked: tokens.includes(normalizeSearchText(piece)) }))
}
