#!/usr/bin/env bash
# Runs a command inside a private D-Bus session bus with its own unlocked
# gnome-keyring, so keychain tests never touch the user's own keyring.
set -euo pipefail
if [ -z "${CALVENTO_PRIVATE_BUS:-}" ]; then
  export CALVENTO_PRIVATE_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# An empty password creates no login keyring (and so no default collection).
eval "$(printf 'calvento-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
export GNOME_KEYRING_CONTROL
"$@"
