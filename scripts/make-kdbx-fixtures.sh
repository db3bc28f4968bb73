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

# An empty password line: the peer program asks to confirm it and keeps the empty password
# as a key component of its own. The KDBX 4 ones come from an import of EmptyPassword.xml,
# whose entry custom data makes the peer choose KDBX 4.
db="$work/CliEmptyPassword31.kdbx"
printf '\ny\n' | cli db-create -q -p "$db"
printf '\nhunter2\n' | cli add -q -u alice -p "$db" Mail
cp "$db" "$out/CliEmptyPassword31.kdbx"
db="$work/CliEmptyPassword4.kdbx"
printf '\ny\n' | cli import -q -p "$out/EmptyPassword.xml" "$db"
cp "$db" "$out/CliEmptyPassword4.kdbx"
db="$work/CliEmptyPasswordKeyFile4.kdbx"
head -c 64 /dev/urandom > "$out/CliEmptyPasswordKeyFile4.key"
printf '\ny\n' | cli import -q -p --set-key-file "$out/CliEmptyPasswordKeyFile4.key" "$out/EmptyPassword.xml" "$db"
cp "$db" "$out/CliEmptyPasswordKeyFile4.kdbx"

# Every fixture must open in the peer program.
printf 'correct horse\n' | cli ls -q "$out/CliPassword.kdbx" | grep -q Mail
printf 'pw\n' | cli ls -q -k "$out/CliKeyFile.key" "$out/CliKeyFile.kdbx" | grep -q Bank
for f in CliEmptyPassword31 CliEmptyPassword4; do printf '\n' | cli ls -q "$out/$f.kdbx" | grep -q Mail; done
printf '\n' | cli ls -q -k "$out/CliEmptyPasswordKeyFile4.key" "$out/CliEmptyPasswordKeyFile4.kdbx" | grep -q Mail
# ... and with no password component at all it must not.
if cli ls -q --no-password "$out/CliEmptyPassword4.kdbx" < /dev/null > /dev/null 2>&1; then
  echo "the empty password is no key component in $out/CliEmptyPassword4.kdbx" >&2
  exit 1
fi
echo "fixtures written to $out"
