#!/usr/bin/env bash
# Builds the fuzz targets with clang in build/fuzz and runs each one for FUZZ_SECONDS
# (45 by default) on a seed corpus written by our own code:
#   kdbx_fuzz          the input as a whole file, through every reader of the container
#   kdbx_payload_fuzz  the input sealed as a valid file's payload (see KdbxPayloadFuzz.cpp)
# and the parsers of outside input for FUZZ_SMALL_SECONDS (20 by default) each, from the
# seeds kept in fuzz/: Auto-Type sequences, FTP replies and listings, WebDAV multistatus,
# the browser bridge's HTTP requests, the JSON read from outside (Nextcloud's sign-in
# answers, pending-upload markers, the database list, AutoFill requests, the identity
# store), and the streamed document with runs of entries cut out, against the whole one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-45}
small_seconds=${FUZZ_SMALL_SECONDS:-20}
# -O1 with line tables, as OSS-Fuzz builds: -O2 -g cost twice the compile time, and a
# report needs no more than file and line.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCALVENTO_FUZZ=ON -DCALVENTO_SANITIZE=ON -DCALVENTO_TESTS=OFF -DCALVENTO_WERROR=ON > /dev/null
cmake --build build/fuzz --target kdbx_fuzz kdbx_payload_fuzz kdbx_fuzz_seeds \
  autotype_sequence_fuzz ftp_fuzz multistatus_fuzz bridge_http_fuzz outside_json_fuzz entry_batch_fuzz
corpus=build/fuzz/corpus
mkdir -p "$corpus/container" "$corpus/payload"
build/fuzz/fuzz/kdbx_fuzz_seeds "$corpus/container" "$corpus/payload"
cp tests/fixtures/keepassxc-made/Imported.xml "$corpus/container/"
# The payload target reads its first byte as the road: 1 is KDBX 3.1, uncompressed.
{ printf '\x01'; cat tests/fixtures/keepassxc-made/Imported.xml; } > "$corpus/payload/imported-kdbx31"
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Each target runs on one core: as many run at once as there are cores, each into a log of
# its own, printed in order once all have ended.
parallel=$(nproc)
names=()
launch() {  # launch <name> <command...>
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  names+=("$name")
  ( set +e; "$@" > "build/fuzz/$name.log" 2>&1; echo $? > "build/fuzz/$name.status" ) &
}
run() {  # run <target> <seconds> <options and corpus folders, the one to write to first>
  local target=$1 time=$2
  shift 2
  launch "$target" build/fuzz/fuzz/"$target" -max_total_time="$time" -timeout=20 -rss_limit_mb=4096 \
    -print_final_stats=1 "$@"
}
run kdbx_fuzz "$seconds" -max_len=65536 "$corpus/container"
# Small inputs reach the threaded roads through the first byte (see KdbxPayloadFuzz.cpp).
run kdbx_payload_fuzz "$seconds" -max_len=262144 "$corpus/payload"
# New inputs go to a corpus under build/, never into the seed folders of the repository.
for pair in autotype_sequence_fuzz:fuzz/autotype-seeds ftp_fuzz:fuzz/ftp-seeds \
            multistatus_fuzz:fuzz/corpus/multistatus bridge_http_fuzz:fuzz/bridge-seeds \
            outside_json_fuzz:fuzz/outside-json-seeds entry_batch_fuzz:fuzz/entry-batch-seeds; do
  target=${pair%%:*}
  mkdir -p "$corpus/$target"
  run "$target" "$small_seconds" "$corpus/$target" "${pair#*:}"
done
wait
status=0
for name in "${names[@]}"; do
  echo "== $name"
  cat "build/fuzz/$name.log"
  if [ "$(cat "build/fuzz/$name.status")" != 0 ]; then
    echo "$name failed"
    status=1
  fi
done
exit $status
