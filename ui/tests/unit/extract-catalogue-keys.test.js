import { describe, expect, it } from 'vitest'
import { extractCatalogueKeys } from '../../scripts/extract-catalogue-keys.mjs'

const doc = (body) => `# One: Other\n\n- "not a key"\n\n# Two: Message catalogue\n\n${body}\n# Three: After\n\nLate (1 key):\n\n- "not a key either"\n`

describe('extractCatalogueKeys', () => {
  it('reads the groups and their quoted keys in order, and marks keys described by role', () => {
    const { rows, groups } = extractCatalogueKeys(doc([
      'Intro text with - "a dash" inside.',
      '',
      'First group (2 keys):',
      '',
      '- "Copy “{label}”…"',
      '- the notice given by its role above',
      '',
      'Second: with a colon (1 key):',
      '',
      '- "{count} item(s)"',
      '',
      '**Left to the implementer**',
      '',
      '- The wording of the notice.',
    ].join('\n')))
    expect(rows).toEqual([
      { group: 'First group', en: 'Copy “{label}”…' },
      { group: 'First group', en: null, role: 'the notice given by its role above' },
      { group: 'Second: with a colon', en: '{count} item(s)' },
    ])
    expect(groups).toEqual([{ name: 'First group', count: 2 }, { name: 'Second: with a colon', count: 1 }])
  })

  it('refuses a group whose declared count differs from its list, and a document without the section', () => {
    expect(() => extractCatalogueKeys(doc('Only (2 keys):\n\n- "One"\n'))).toThrow('declares 2 keys but lists 1')
    expect(() => extractCatalogueKeys('# Something else\n\n- "One"\n')).toThrow('no "Message catalogue" heading')
  })
})
