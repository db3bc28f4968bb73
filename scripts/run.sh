#!/usr/bin/env bash
# Builds the application in Release and starts it.
set -euo pipefail
# Builds in the clone; the program starts in the caller's folder, where relative names in
# the arguments are meant.
caller=$PWD
cd "$(dirname "$0")/.."
clone=$PWD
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
# The desktop entry, the KDBX file type and the icon, for this user (files and otpauth
# links then open in Calvento).
prefix="$HOME/.local"
cmake --install build/release --component desktop --prefix "$prefix" > /dev/null
update-mime-database "$prefix/share/mime" > /dev/null 2>&1 || true
update-desktop-database "$prefix/share/applications" > /dev/null 2>&1 || true
cd "$caller"
exec "$clone/build/release/Tessaly/app/calvento" "$@"
