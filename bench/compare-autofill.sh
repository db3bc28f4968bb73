#!/usr/bin/env bash
# The AutoFill provider against a plain open of the same database, each task its own process,
# alternated round by round; prints each run and the medians. Usage:
#   compare-autofill.sh BUILD_DIR ENTRIES ROUNDS [BASELINE_BUILD_DIR]
# (each a Release build with -DCALVENTO_BENCH=ON). With a baseline, both builds run in turn
# over one database, round by round, and the medians of each are printed, the baseline's
# first. The password is a fixed test one.
set -euo pipefail
entries=${2:-10000}
rounds=${3:-5}
builds=("$1")
[ $# -ge 4 ] && builds=("$4" "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KDBX_PASSWORD="autofill bench"
"${builds[0]}/bench/autofill-bench" make "$work/db.kdbx" "$entries" >/dev/null
uptime
for ((i = 0; i < rounds; i++)); do
  for task in open fill search; do
    for index in "${!builds[@]}"; do
      "${builds[$index]}/bench/autofill-bench" "$task" "$work/db.kdbx" | sed "s/^{/{\"build\":$index,/" |
        tee -a "$work/runs"
    done
  done
done
python3 - "$work/runs" "${builds[@]}" <<'PY'
import json, statistics, sys
runs = [json.loads(line) for line in open(sys.argv[1])]
for index, build in enumerate(sys.argv[2:]):
    if len(sys.argv) > 3:
        print(f"{build}:")
    median = {}
    for task in ("open", "fill", "search"):
        mine = [r for r in runs if r["task"] == task and r["build"] == index]
        median[task] = (statistics.median(r["ms"] for r in mine), statistics.median(r["peakKiB"] for r in mine))
    for task in ("fill", "search"):
        ms, kib = median[task]
        print(f"{task}: {ms:.0f} ms ({ms / median['open'][0]:.2f}x the open's {median['open'][0]:.0f} ms), "
              f"peak {kib / 1024:.1f} MiB ({kib / median['open'][1]:.2f}x the open's {median['open'][1] / 1024:.1f} MiB)")
PY
uptime
