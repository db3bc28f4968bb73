#!/usr/bin/env bash
# Two copies of one database of N entries that differ in K entries (another device's edits),
# imported by keepassxc-cli, then the session's speed goals timed by kdbx-bench on them:
# `open` of the first copy, `merge` of the second into it (its parse included), and
# `session-save` after one edit. Each runs R times.
# Usage: bench/compare-session.sh [N] [K] [R] [KDBX_BENCH] [FOLDER]
#   (defaults 100000, 1000, 3, build-rel/bench/kdbx-bench, a fresh temporary folder; a FOLDER
#   that already holds the two files is reused)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
count="${1:-100000}"
changed="${2:-1000}"
runs="${3:-3}"
bench="${4:-$here/../build-rel/bench/kdbx-bench}"
work="${5:-}"
if [ -n "$work" ]; then
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
password="bench-password"
export KDBX_PASSWORD="$password"

make_copy() {  # make_copy NAME [generator options]
  local name=$1
  shift
  [ -f "$work/$name.kdbx" ] && return
  python3 "$here/make-keepass-xml.py" "$count" --seed 7 "$@" > "$work/$name.xml"
  printf '%s\n%s\n' "$password" "$password" |
    keepassxc-cli import -q -p -t 100 "$work/$name.xml" "$work/$name.kdbx" >/dev/null
  rm -f "$work/$name.xml"
}
make_copy base
make_copy other --changed "$changed"
echo "entries=$count changed=$changed kdbx_bytes=$(stat -c %s "$work/base.kdbx") folder=$work"

for _ in $(seq "$runs"); do
  echo "open: $("$bench" open "$work/base.kdbx")"
  echo "merge: $("$bench" merge "$work/base.kdbx" "$work/other.kdbx")"
  echo "session-save: $("$bench" session-save "$work/base.kdbx")"
done
