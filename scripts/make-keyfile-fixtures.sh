#!/usr/bin/env bash
# Makes tests/fixtures/keyfiles with keepassxc-cli (a peer program): an XML key file that
# keepassxc-cli writes, the same file with a DOCTYPE (and a DTD that must be ignored), and a
# database locked with password "pw" and that key. Checks that keepassxc-cli opens the
# database with the DOCTYPE key file, so our reading must give the same key.
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/fixtures/keyfiles
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cli() { keepassxc-cli "$@"; }

db="$work/DoctypeKeyFile.kdbx"
printf 'pw\npw\n' | cli db-create -q -p -t 100 --set-key-file "$work/plain.keyx" "$db"
printf 'pw\nsecret\n' | cli add -q -k "$work/plain.keyx" -p "$db" Bank
sed 's|^<KeyFile>|<!DOCTYPE KeyFile SYSTEM "keyfile.dtd" [\n  <!ELEMENT KeyFile (Meta, Key)>\n  <!ATTLIST Data Hash CDATA "00000000">\n]>\n<KeyFile>|' \
  "$work/plain.keyx" > "$out/DoctypeKeyFile.keyx"
grep -q '<!DOCTYPE' "$out/DoctypeKeyFile.keyx"
cp "$db" "$out/DoctypeKeyFile.kdbx"

printf 'pw\n' | cli ls -q -k "$out/DoctypeKeyFile.keyx" "$out/DoctypeKeyFile.kdbx" | grep -q Bank
echo "fixtures written to $out"
