#!/usr/bin/env bash
# RETR of one 100 MiB file from pyftpdlib on loopback: our client against curl, five runs
# each, alternating. Needs a Release build of ftp-retr-bench (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${BENCH_BIN:-build/bench/bench/ftp-retr-bench}
work=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
head -c $((100 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
mkfifo "$work/port"
/usr/bin/python3 tests/cloud/ftp/ftp_server.py "$work" bench benchpw > "$work/port" 2> /dev/null &
server=$!
# The server prints its port once it listens.
read -r port < "$work/port"
for run in 1 2 3 4 5; do
  start=$(date +%s%N)
  curl -s --epsv -o /dev/null "ftp://bench:benchpw@127.0.0.1:$port/big.bin"
  end=$(date +%s%N)
  echo "curl run $run: $(( (end - start) / 1000000 )) ms"
  FTP_PASSWORD=benchpw "$bench" 127.0.0.1 "$port" bench big.bin | sed "s/^/ours run $run: /"
done
