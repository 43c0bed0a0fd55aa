// node ui_asset_table.mjs <built front end folder> <out.cpp>
// Writes the asset table of the built front end: one byte array per file and a table of
// {path, content type, bytes}, so the program carries the front end inside itself.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { extname, join, relative, sep } from 'node:path'

const [dir, out] = process.argv.slice(2)
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png',
  '.jpg': 'image/jpeg', '.webp': 'image/webp', '.ico': 'image/x-icon', '.woff2': 'font/woff2', '.woff': 'font/woff',
  '.txt': 'text/plain; charset=utf-8', '.map': 'application/json',
}
const walk = (d) => readdirSync(d).sort().flatMap((name) => {
  const path = join(d, name)
  return statSync(path).isDirectory() ? walk(path) : [path]
})
const files = walk(dir)
if (!files.some((f) => relative(dir, f) === 'index.html')) {
  console.error(`${dir} holds no index.html: build the front end first`)
  process.exit(1)
}

// Every byte escaped, in short string literals: quick to compile, whatever the content.
const literal = (bytes) => {
  const lines = []
  for (let i = 0; i < bytes.length; i += 64) {
    lines.push('"' + [...bytes.subarray(i, i + 64)].map((b) => '\\x' + b.toString(16).padStart(2, '0')).join('') + '"')
  }
  return lines.length ? lines.join('\n    ') : '""'
}
let source = '// Generated from the built front end by cmake/ui_asset_table.mjs; do not edit.\n'
source += '#include "app/shell/ui_assets.hpp"\n\nnamespace kestrova::app::shell {\n\nnamespace {\n\n'
const rows = files.map((file, i) => {
  const bytes = readFileSync(file)
  source += `const char FILE_${i}[] =\n    ${literal(bytes)};\n`
  const path = '/' + relative(dir, file).split(sep).join('/')
  const type = TYPES[extname(file).toLowerCase()] ?? 'application/octet-stream'
  return `    {${JSON.stringify(path)}, ${JSON.stringify(type)}, {reinterpret_cast<const unsigned char*>(FILE_${i}), ${bytes.length}}},`
})
source += `\nconst AssetRecord TABLE[] = {\n${rows.join('\n')}\n};\n\n}  // namespace\n\n`
source += 'AssetTable ui_asset_table() {\n    return TABLE;\n}\n\n}  // namespace kestrova::app::shell\n'
writeFileSync(out, source)
console.log(`${out}: ${files.length} files of ${dir}`)
