#!/usr/bin/env node
// Pulls the English message keys out of the Markdown document that lists the
// front end's message catalogue, so that nobody types the keys by hand.
//
//   node ui/scripts/extract-catalogue-keys.mjs DOC.md
//       prints a JSON array of { group, en } in document order; a key that the
//       document describes instead of quoting comes out with en = null and its
//       description in "role".
//   node ui/scripts/extract-catalogue-keys.mjs DOC.md --compare ui/src/i18n/catalogue.json
//       lists how the catalogue's English keys differ from the document's
//       (keys reworded for this platform, dropped or added), group by group.
//
// The catalogue section starts at the level-one heading ending in
// "Message catalogue" and runs to the next level-one heading. Inside it every
// line "Heading (N keys):" opens a group, and every bullet "- "…"" below it is
// one key. The declared count of each group is checked.

import { readFileSync } from 'node:fs'

function fail(message) {
  process.stderr.write(`extract-catalogue-keys: ${message}\n`)
  process.exit(1)
}

export function extractCatalogueKeys(markdown) {
  const lines = markdown.split(/\r?\n/)
  const start = lines.findIndex((line) => /^# .*Message catalogue\s*$/.test(line))
  if (start < 0) throw new Error('no "Message catalogue" heading found')
  let end = lines.findIndex((line, index) => index > start && /^# /.test(line))
  if (end < 0) end = lines.length

  const rows = []
  const groups = []
  let group = null
  for (const line of lines.slice(start + 1, end)) {
    const heading = /^(\S.*) \((\d+) keys?\):\s*$/.exec(line)
    if (heading) {
      group = { name: heading[1], declared: Number(heading[2]), found: 0 }
      groups.push(group)
      continue
    }
    if (/^\*\*/.test(line)) {
      // A bold sub-heading ("Left to the implementer") ends the key lists.
      group = null
      continue
    }
    if (!group || !line.startsWith('- ')) continue
    const body = line.slice(2).trim()
    const quoted = /^"(.*)"$/.exec(body)
    if (quoted) {
      rows.push({ group: group.name, en: quoted[1] })
    } else {
      rows.push({ group: group.name, en: null, role: body })
    }
    group.found += 1
  }
  for (const { name, declared, found } of groups) {
    if (declared !== found) throw new Error(`group "${name}" declares ${declared} keys but lists ${found}`)
  }
  if (rows.length === 0) throw new Error('the catalogue section lists no keys')
  return { rows, groups: groups.map(({ name, declared }) => ({ name, count: declared })) }
}

function compare(extracted, catalogue) {
  const out = []
  const groupNames = [...new Set([...extracted.map((row) => row.group), ...catalogue.map((row) => row.group)])]
  for (const name of groupNames) {
    const documentKeys = extracted.filter((row) => row.group === name && row.en !== null).map((row) => row.en)
    const catalogueKeys = catalogue.filter((row) => row.group === name).map((row) => row.en)
    const removed = documentKeys.filter((key) => !catalogueKeys.includes(key))
    const added = catalogueKeys.filter((key) => !documentKeys.includes(key))
    if (removed.length === 0 && added.length === 0) continue
    out.push(`## ${name}`)
    for (const key of removed) out.push(`- ${JSON.stringify(key)}`)
    for (const key of added) out.push(`+ ${JSON.stringify(key)}`)
  }
  return out.join('\n')
}

const isMain = process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href
if (isMain) {
  const [docPath, flag, cataloguePath] = process.argv.slice(2)
  if (!docPath) fail('usage: extract-catalogue-keys.mjs DOC.md [--compare catalogue.json]')
  let extracted
  try {
    extracted = extractCatalogueKeys(readFileSync(docPath, 'utf8'))
  } catch (error) {
    fail(error.message)
  }
  if (flag === '--compare') {
    if (!cataloguePath) fail('--compare needs the path of catalogue.json')
    const catalogue = JSON.parse(readFileSync(cataloguePath, 'utf8'))
    const report = compare(extracted.rows, catalogue)
    process.stdout.write(report ? `${report}\n` : 'no differences\n')
  } else if (flag) {
    fail(`unknown option ${flag}`)
  } else {
    process.stdout.write(`${JSON.stringify(extracted.rows, null, 2)}\n`)
    process.stderr.write(`${extracted.rows.length} keys in ${extracted.groups.length} groups\n`)
  }
}
