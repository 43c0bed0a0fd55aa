// Runs every browser test file of this folder (*.e2e.mjs) in name order, then closes the browser
// and the servers. Usage: node e2e/run.mjs [substring of test names]
import { readdirSync } from 'node:fs'
import { browser, server, failingChunk, tests } from './harness.mjs'

const folder = new URL('./', import.meta.url)
for (const file of readdirSync(folder).filter((name) => name.endsWith('.e2e.mjs')).sort()) {
  await import(new URL(file, folder))
}
const only = process.argv[2] ?? ''
let passed = 0
let failed = 0
for (const { name, body } of tests.filter((entry) => entry.name.includes(only))) {
  try {
    await body()
    passed += 1
    console.log(`ok   ${name}`)
  } catch (error) {
    failed += 1
    console.log(`FAIL ${name}\n${error.stack ?? error}`)
  }
}
await browser.close()
server.close()
failingChunk.server.close()
console.log(`e2e: ${passed} passed, ${failed} failed`)
process.exit(failed === 0 ? 0 : 1)
