#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test;
# then builds everything in Release, the benchmarks included (warnings are errors there too),
# and runs the released-memory tests in it; then builds the tests labelled "threads" with
# ThreadSanitizer and runs them; then fuzzes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# One cache for every clone of the repository, wherever it lies.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
# Line tables are all a sanitizer report needs, and full debug information costs a fifth of
# the compile time.
configure() {  # configure <build dir> [options]
  local dir=$1
  shift
  # A new warning fails the build, so none comes back unnoticed.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
    -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DCALVENTO_TESTS=ON -DCALVENTO_WERROR=ON "$@"
}
started=$SECONDS
phase() { echo "== $1 after $((SECONDS - started)) s"; }
# The layers' direction, before anything is built.
bash scripts/check-layers.sh
configure build/test -DCALVENTO_SANITIZE=ON
cmake --build build/test -j "$jobs"
phase "AddressSanitizer build done"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
# Every test that skips is named there (cmake/RunSkippableTest.sh); here, as root with the
# peer program, IPv6 and a keyring, only the skips by design of tests/expected-skips.txt may.
export CALVENTO_SKIPPED_LOG="$PWD/build/test/skipped-tests.log"
rm -f "$CALVENTO_SKIPPED_LOG"
(cd build/test && bash ../../scripts/with-keyring.sh ctest --output-on-failure -j "$jobs" --timeout 300) \
  | tee build/test/ctest.log
bash scripts/check-skips.sh "$CALVENTO_SKIPPED_LOG" | tee build/test/skips.log
phase "tests done"

# Under AddressSanitizer a released block waits in quarantine instead of going back to the
# heap: the released-memory tests also run in a Release build without sanitizers, where the
# watch sees every free and realloc as the program makes them. The build is of everything:
# the optimiser's own warnings (uninitialised reads, overlapping copies) show only there, and
# the program users build is this one. The benchmarks are built there too, never run: one that
# no longer compiles is noticed at once.
configure build/memory -DCMAKE_BUILD_TYPE=Release -DCALVENTO_BENCH=ON > /dev/null
cmake --build build/memory -j "$jobs"
phase "Release build done"
# Here nothing may skip: these runs are what the sanitized build leaves out.
rm -f build/memory/skipped-tests.log
CALVENTO_SKIPPED_LOG="$PWD/build/memory/skipped-tests.log" \
  bash cmake/RunSkippableTest.sh '(?!)' build/memory/tests/memory/memory_tests
bash scripts/check-skips.sh build/memory/skipped-tests.log /dev/null
phase "released-memory tests without sanitizers done"

# ThreadSanitizer cannot share a build with AddressSanitizer: its own, of the threaded tests.
configure build/tsan -DCALVENTO_TSAN=ON > /dev/null
cmake --build build/tsan -j "$jobs" --target calvento_threaded_tests
phase "ThreadSanitizer build done"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp"
if ! (cd build/tsan && bash ../../scripts/with-keyring.sh ctest -L threads --output-on-failure -j "$jobs" \
        --timeout 600) > build/tsan/ctest.log 2>&1; then
  grep -E -B2 -A40 'WARNING: ThreadSanitizer|\*\*\*Failed|Timeout' build/tsan/ctest.log | head -n 200
  echo "ThreadSanitizer run failed: see build/tsan/ctest.log"
  exit 1
fi
grep -E '^[0-9]+% tests passed' build/tsan/ctest.log | sed 's/^/ThreadSanitizer: /'
# One CTest test per GoogleTest test there: a skipped one is CTest's "***Skipped".
sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.*\*\*\*Skipped.*/\1\t(ThreadSanitizer build)/p' \
  build/tsan/ctest.log > build/tsan/skipped-tests.log
bash scripts/check-skips.sh build/tsan/skipped-tests.log | sed 's/^/ThreadSanitizer: /'
phase "ThreadSanitizer tests done"

if [ -x scripts/fuzz.sh ]; then
  if ! bash scripts/fuzz.sh > build/fuzz.log 2>&1; then
    tail -n 60 build/fuzz.log
    echo "Fuzzing failed: see build/fuzz.log"
    exit 1
  fi
  grep -E '^(==|Done|stat::number_of_executed_units)' build/fuzz.log || true
  phase "fuzzing done"
fi
# The skips and CTest's summary stay the closing lines.
cat build/test/skips.log
grep -E '^[0-9]+% tests passed' build/test/ctest.log
