// Every English text the code hands to translate must be a key of the catalogue, or it would
// show in English in every language.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import catalogue from '../src/i18n/catalogue.json'
import { offeredViews } from '../src/app/views.js'
import { friendlyError } from '../src/app/errors.js'

const SOURCE = join(process.cwd(), 'src/')
const keys = new Set(catalogue.map((row) => row.en))

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sources(path)
    return /\.(js|vue)$/.test(name) ? [path] : []
  })
}

// translate('…'), t('…'), translateFor('…', …) and the label argument of the wrappers that
// translate their label themselves.
const CALLS = /\b(?:translate|translateFor|t|openPath|copyText|withTask|withOptionalTask|handleError)\(\s*(['"`])((?:\\.|(?!\1).)*)\1/g

function literals() {
  const found = []
  for (const file of sources(SOURCE)) {
    const text = readFileSync(file, 'utf8')
    for (const match of text.matchAll(CALLS)) {
      if (match[1] === '`' && match[2].includes('${')) continue
      found.push({ file: file.slice(SOURCE.length), key: match[2].replace(/\\(.)/g, '$1') })
    }
  }
  return found
}

describe('message catalogue', () => {
  it('has one row per key with a group and an English text', () => {
    expect(catalogue.length).toBe(keys.size)
    for (const row of catalogue) {
      expect(typeof row.group).toBe('string')
      expect(typeof row.en).toBe('string')
    }
  })

  it('keeps every placeholder of a key in its translations and no ASCII comma in Traditional texts', () => {
    for (const row of catalogue) {
      const placeholders = (text) => (text.match(/\{[A-Za-z0-9_]+\}/g) ?? []).sort()
      for (const language of ['zh-Hans', 'zh-Hant']) {
        if (row[language] !== undefined) expect(placeholders(row[language]), `${language} of ${row.en}`).toEqual(placeholders(row.en))
      }
      if (row['zh-Hant'] !== undefined) expect(row['zh-Hant']).not.toContain(',')
    }
  })

  it('holds every literal the code translates', () => {
    const found = literals()
    expect(found.length).toBeGreaterThan(50)
    expect(found.filter(({ key }) => !keys.has(key))).toEqual([])
  })

  it('holds the view names and the friendly error texts', () => {
    const texts = [
      ...offeredViews({ id: 'a' }, { device_count: 1 }).flatMap((view) => [view.label, view.detail]),
      ...offeredViews({ id: 'a' }, { device_count: 0, verified_resource_count: 1 }).map((view) => view.detail),
      ...['pairing code is required', 'receiver url is invalid', 'different receiver url', 'no receiver port is available', 'other'].map(friendlyError),
    ]
    expect(texts.filter((text) => !keys.has(text))).toEqual([])
  })
})
