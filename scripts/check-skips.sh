#!/usr/bin/env bash
# check-skips.sh <log> [allow-list]: lists the tests a run skipped (the log's lines are
# "<GoogleTest name><tab><reason>", as cmake/RunSkippableTest.sh writes them), and fails when
# one is not a skip by design of the allow-list (tests/expected-skips.txt by default).
set -euo pipefail
log=$1
allowed=${2:-$(dirname "$0")/../tests/expected-skips.txt}

# The allow-list: "<name or pattern> -- <reason>" a line, '*' matching any characters;
# '#' starts a comment line. A line without a reason is refused, so none slips in unexplained.
patterns=()
while IFS= read -r line || [ -n "$line" ]; do
  case $line in '' | '#'*) continue ;; esac
  if [[ $line != *' -- '?* ]]; then
    echo "$allowed: a skip by design needs its reason after ' -- ': $line"
    exit 1
  fi
  patterns+=("${line%% -- *}")
done < "$allowed"

if [ ! -s "$log" ]; then
  echo "Skipped tests: none"
  exit 0
fi
unexpected=0
echo "Skipped tests:"
while IFS=$'\t' read -r name reason; do
  by_design=""
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053  # the pattern is a glob on purpose
    if [[ $name == $pattern ]]; then by_design=yes; fi
  done
  if [ -n "$by_design" ]; then
    echo "  $name${reason:+ ($reason)}: by design"
  else
    echo "  $name${reason:+ ($reason)}: NOT EXPECTED"
    unexpected=$((unexpected + 1))
  fi
done < <(sort -u "$log")
if [ "$unexpected" -gt 0 ]; then
  echo "$unexpected test(s) skipped that must run here; a skip by design goes in $allowed with its reason"
  exit 1
fi
