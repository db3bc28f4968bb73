#!/usr/bin/env bash
# Runs one test entry: RunSkippableTest.sh <skip pattern> <program> [arguments…]
# The entry counts as skipped (exit 77) only when the program ended well and its output
# matches the pattern: a LeakSanitizer report or any other failure at exit still fails it.
# The pattern is a Perl-compatible expression matched against the whole output.
# Every GoogleTest test that skipped, in an entry that passed too, gets a line of its own
# ("Skipped test: <name> (<reason>)"), and is added to the file CALVENTO_SKIPPED_LOG names,
# one "<name><tab><reason>" a line, for scripts/check-skips.sh.
set -uo pipefail
pattern=$1
shift
output=$(mktemp "${TMPDIR:-/tmp}/calvento-test-XXXXXX")
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}

# The reason is what GoogleTest prints between "<file>:<line>: Skipped" and the blank line
# that ends it; the closing list repeats the names (and is all that --gtest_brief prints).
awk '
  /^\[ RUN      \] / { test = substr($0, 14); reason = ""; inReason = 0; next }
  inReason {
    if ($0 == "" || index($0, "[  SKIPPED ] ") == 1) inReason = 0
    else { reason = reason (reason == "" ? "" : " ") $0; next }
  }
  /: Skipped$/ { inReason = 1; next }
  /^\[  SKIPPED \] [0-9]+ tests?, listed below:$/ { next }
  # --gtest_brief counts the skipped tests without naming them.
  /^\[  SKIPPED \] [0-9]+ tests?\.$/ { unnamed = $4; next }
  /^\[  SKIPPED \] / {
    name = substr($0, 14)
    sub(/ \([0-9]+ ms\)$/, "", name)
    if (!(name in seen)) { seen[name] = 1; order[++count] = name; why[name] = name == test ? reason : "" }
  }
  END {
    for (i = 1; i <= count; i++) printf "%s\t%s\n", order[i], why[order[i]]
    if (unnamed > count) printf "(%d unnamed)\trun without --gtest_brief to name them\n", unnamed - count
  }
' "$output" | while IFS=$'\t' read -r name reason; do
  echo "Skipped test: $name${reason:+ ($reason)}"
  if [ -n "${CALVENTO_SKIPPED_LOG:-}" ]; then
    printf '%s\t%s\n' "$name" "$reason" >> "$CALVENTO_SKIPPED_LOG"
  fi
done

if [ "$status" -eq 0 ] && grep -Pzq -- "$pattern" "$output"; then
  exit 77
fi
exit "$status"
