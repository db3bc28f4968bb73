#!/usr/bin/env bash
# Makes the small KDBX fixtures under tests/fixtures/kdbx with keepassxc-cli (a peer
# program) and checks that each one opens in it again. keepassxc-cli 2.7 writes KDBX 3.1
# with AES-KDF and cannot choose a cipher or key derivation; the KDBX 4 matrix comes from
# our own writer.
set -euo pipefail
cd "$(dirname "$0")/.."
out=tests/fixtures/kdbx
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cli() { keepassxc-cli "$@"; }

# Password only; one entry with a protected password and a note.
db="$work/CliPassword.kdbx"
printf 'correct horse\ncorrect horse\n' | cli db-create -q -p -t 100 "$db"
printf 'correct horse\nhunter2\n' | cli add -q -u alice --url https://mail.example --notes 'first note' -p "$db" Mail
cp "$db" "$out/CliPassword.kdbx"

# Password and a key file of random bytes made here.
db="$work/CliKeyFile.kdbx"
head -c 64 /dev/urandom > "$out/CliKeyFile.key"
printf 'pw\npw\n' | cli db-create -q -p -t 100 --set-key-file "$out/CliKeyFile.key" "$db"
printf 'pw\nsecret\n' | cli add -q -k "$out/CliKeyFile.key" -p "$db" Bank
cp "$db" "$out/CliKeyFile.kdbx"

# Every fixture must open in the peer program.
printf 'correct horse\n' | cli ls -q "$out/CliPassword.kdbx" | grep -q Mail
printf 'pw\n' | cli ls -q -k "$out/CliKeyFile.key" "$out/CliKeyFile.kdbx" | grep -q Bank
echo "fixtures written to $out"
