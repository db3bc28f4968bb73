#!/usr/bin/env bash
# Builds a database of N entries (each with one history version) through keepassxc-cli
# and times `kdbx-bench open` against `keepassxc-cli db-info` on the same file.
# Usage: bench/compare-keepassxc.sh [N] [KDBX_BENCH]   (default 10000, build-rel/bench/kdbx-bench)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
count="${1:-10000}"
bench="${2:-$here/../build-rel/bench/kdbx-bench}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
password="bench-password"

python3 "$here/make-keepass-xml.py" "$count" > "$work/db.xml"
# The smallest decryption time the tool accepts gives its fastest key derivation.
printf '%s\n%s\n' "$password" "$password" |
  keepassxc-cli import -q -p -t 100 "$work/db.xml" "$work/db.kdbx" >/dev/null
echo "entries=$count xml_bytes=$(stat -c %s "$work/db.xml") kdbx_bytes=$(stat -c %s "$work/db.kdbx")"

measure() {  # prints "seconds peak_kb"
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out" 2>/dev/null <"$work/stdin"
  cat "$work/time"
}
printf '%s\n' "$password" >"$work/stdin"
read -r ours_s ours_kb < <(KDBX_PASSWORD="$password" measure "$bench" open "$work/db.kdbx")
echo "kdbx-bench open: $(cat "$work/out")"
read -r peer_s peer_kb < <(measure keepassxc-cli db-info -q "$work/db.kdbx")
read -r save_s save_kb < <(KDBX_PASSWORD="$password" measure "$bench" save "$work/db.kdbx" "$work/saved.kdbx")
echo "kdbx-bench save: $(cat "$work/out")"
echo "kdbx-bench open: ${ours_s}s, peak ${ours_kb} KiB"
echo "keepassxc-cli db-info: ${peer_s}s, peak ${peer_kb} KiB"
echo "kdbx-bench save: ${save_s}s, peak ${save_kb} KiB"
awk -v a="$peer_s" -v b="$ours_s" -v c="$peer_kb" -v d="$ours_kb" \
  'BEGIN { printf "speed-up: %.1fx, memory: %.2f of the peer\n", (b > 0 ? a / b : 0), (c > 0 ? d / c : 0) }'
