#!/usr/bin/env bash
# Builds the application in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALVENTO_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec ./build/release/Tessaly/app/calvento "$@"
