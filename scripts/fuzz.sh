#!/usr/bin/env bash
# Builds the container fuzzer with clang in build/fuzz and runs it for about a minute on
# a seed corpus written by our own code. FUZZ_SECONDS changes the length of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALVENTO_FUZZ=ON -DCALVENTO_SANITIZE=ON -DCALVENTO_TESTS=OFF > /dev/null
cmake --build build/fuzz --target kdbx_fuzz kdbx_fuzz_seeds
corpus=build/fuzz/corpus
mkdir -p "$corpus"
build/fuzz/fuzz/kdbx_fuzz_seeds "$corpus"
cp tests/fixtures/keepassxc-made/Imported.xml "$corpus/"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
build/fuzz/fuzz/kdbx_fuzz -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
  -max_len=65536 -print_final_stats=1 "$corpus"
