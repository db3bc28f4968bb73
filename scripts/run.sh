#!/usr/bin/env bash
# Builds the application in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCALVENTO_TESTS=OFF
cmake --build build/release -j "$(nproc)"
# The device-owner check needs its polkit action where polkit reads it (root's folder).
action=qx.lume.calvento.device-owner.policy
if ! cmp -s "Tessaly/platform/auth/$action" "/usr/share/polkit-1/actions/$action"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO cmake --install build/release --component polkit-action
fi
exec ./build/release/Tessaly/app/calvento "$@"
