#!/usr/bin/env bash
# Runs one test entry: RunSkippableTest.sh <skip pattern> <program> [arguments…]
# The entry counts as skipped (exit 77) only when the program ended well and its output
# matches the pattern: a LeakSanitizer report or any other failure at exit still fails it.
# The pattern is a Perl-compatible expression matched against the whole output.
set -uo pipefail
pattern=$1
shift
output=$(mktemp "${TMPDIR:-/tmp}/calvento-test-XXXXXX")
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && grep -Pzq -- "$pattern" "$output"; then
  exit 77
fi
exit "$status"
