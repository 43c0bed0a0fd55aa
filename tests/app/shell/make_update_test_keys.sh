#!/usr/bin/env bash
# The update check's own trust, made into the build tree: a CA, a server certificate for
# 127.0.0.1 signed by it, and an Ed25519 signing key with its updater public-key text. Keys that
# exist are kept and an unchanged key text is not rewritten, so a rebuild does not relink the
# test builds for nothing.
#
#     make_update_test_keys.sh DIR KESTROVA-RELEASE
set -euo pipefail
dir="$1"
tool="$2"
mkdir -p "$dir"
cd "$dir"
if [ ! -s ca.pem ] || [ ! -s server.pem ] || [ ! -s server.key ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/CN=Kestrova update test CA" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
    -extfile server.ext 2>/dev/null
  rm -f server.csr server.ext ca.srl
fi
[ -s signing.pem ] || openssl genpkey -algorithm ed25519 -out signing.pem
"$tool" public-key --key signing.pem >pubkey.new
if cmp -s pubkey.new pubkey.txt; then rm pubkey.new; else mv pubkey.new pubkey.txt; fi
