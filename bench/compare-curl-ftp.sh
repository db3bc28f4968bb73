#!/usr/bin/env bash
# RETR of one 100 MiB file from pyftpdlib on loopback: FTPCloudProvider::download against
# curl, five runs each, alternating. Both write the file into the same folder (curl with -o,
# without a sync; ours through its synced scratch file and rename). Needs a Release build of
# ftp-retr-bench (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${BENCH_BIN:-build/bench/bench/ftp-retr-bench}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/served" "$work/out"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/served/big.bin"
mkfifo "$work/port"
/usr/bin/python3 tests/cloud/ftp/ftp_server.py "$work/served" bench benchpw > "$work/port" 2> /dev/null &
server=$!
# The server prints its port once it listens.
read -r port < "$work/port"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in 1 2 3 4 5; do
  rm -f "$work/out/curl.bin" "$work/out/ours.bin"
  start=$(date +%s%N)
  curl -s --epsv -o "$work/out/curl.bin" "ftp://bench:benchpw@127.0.0.1:$port/big.bin"
  end=$(date +%s%N)
  echo "curl run $run: $(( (end - start) / 1000000 )) ms"
  FTP_PASSWORD=benchpw "$bench" 127.0.0.1 "$port" bench big.bin "$work/out/ours.bin" | sed "s/^/ours run $run: /"
done
cmp "$work/served/big.bin" "$work/out/ours.bin" && echo "content identical"
echo "sha256 of the served file: $(sha256sum "$work/served/big.bin" | cut -d" " -f1)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
