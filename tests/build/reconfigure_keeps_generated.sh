#!/usr/bin/env bash
# Configuring a build tree again with nothing changed leaves the sources CMake generates into it
# untouched, so the next build has nothing to compile.
#
#     reconfigure_keeps_generated.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
configure() {
  cmake -S "$source_dir" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$tree/configure.log" 2>&1 || {
    cat "$tree/configure.log" >&2
    exit 1
  }
}
configure
generated=$(find "$tree/generated" -type f)
[ -n "$generated" ] || { echo "nothing was generated into $tree/generated" >&2; exit 1; }
find "$tree/generated" -type f -exec touch -d '2000-01-01 00:00' {} +
configure
rewritten=$(find "$tree/generated" -type f -newermt '2000-01-02')
if [ -n "$rewritten" ]; then
  echo "configuring again rewrote:" >&2
  echo "$rewritten" >&2
  exit 1
fi
echo "$(echo "$generated" | wc -l) generated files kept"
