#!/usr/bin/env bash
# The release tool end to end: a key made with openssl, its public key text, and a published
# package whose manifest names it.
set -euo pipefail
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
openssl genpkey -algorithm ed25519 -out "$work/signing.pem" 2>/dev/null
pubkey="$("$tool" public-key --key "$work/signing.pem")"
[ "${#pubkey}" -eq 152 ] || { echo "public key text has ${#pubkey} characters"; exit 1; }
mkdir -p "$work/release/bin"
printf '#!/bin/sh\necho 1.1.0\n' >"$work/release/bin/kestrova-desktop"
chmod 755 "$work/release/bin/kestrova-desktop"
"$tool" publish --key "$work/signing.pem" --folder "$work/release" --version 1.1.0 \
  --base-url https://updates.example.org/updates --out "$work/out" --channel beta --notes "Fixes." >/dev/null
package="$(ls "$work/out"/kestrova-desktop-1.1.0-beta-linux-*.tar.gz)"
tar -tzf "$package" | grep -qx 'bin/kestrova-desktop'
grep -q "\"url\": \"https://updates.example.org/updates/$(basename "$package")\"" "$work/out/beta.json"
grep -q '"version": "1.1.0"' "$work/out/beta.json"
if "$tool" publish --key "$work/signing.pem" --folder "$work/release" --version 1.1 \
  --base-url https://updates.example.org/ --out "$work/out2" 2>/dev/null; then
  echo "a version that is not semantic was published"; exit 1
fi
echo "kestrova-release: ok"
