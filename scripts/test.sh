#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCALVENTO_SANITIZE=ON -DCALVENTO_TESTS=ON
cmake --build build/test -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
(cd build/test && bash ../../scripts/with-keyring.sh ctest --output-on-failure -j "$jobs" --timeout 300) \
  | tee build/test/ctest.log
if [ -x scripts/fuzz.sh ]; then
  if ! bash scripts/fuzz.sh > build/fuzz.log 2>&1; then
    tail -n 60 build/fuzz.log
    echo "Fuzzing failed: see build/fuzz.log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units)' build/fuzz.log || true
fi
# CTest's summary stays the closing line.
grep -E '^[0-9]+% tests passed' build/test/ctest.log
