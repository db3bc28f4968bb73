#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # core libraries
  libssl-dev zlib1g-dev libargon2-dev libgcrypt20-dev libexpat1-dev
  nlohmann-json3-dev libicu-dev libcurl4-openssl-dev libpsl-dev
  libglib2.0-dev libsecret-1-dev
  # keychain and D-Bus under test
  dbus dbus-x11 gnome-keyring python3-dbusmock
  # Auto-Type: XTest, xkbcommon and the display its end-to-end tests start
  libxcb1-dev libxcb-xtest0-dev libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev
  xvfb openbox x11-xkb-utils xkb-data qt6-base-dev
  # the bundled symbol pictures are SVG
  qt6-svg-dev
  # the application: Qt's platform plugins (offscreen in tests, xcb on the desktop), the
  # desktop entry and file-type tools, the accessibility bus its end-to-end test reads
  qt6-qpa-plugins desktop-file-utils shared-mime-info at-spi2-core python3-pyatspi xdotool
  # the clipboard's offered targets, read by the detail's end-to-end test
  xclip
  # FTP server for the FTP client and provider tests
  python3-pyftpdlib
  # peer program for interoperability tests
  keepassxc
  # WebDAV and Nextcloud sign-in servers started by the tests
  apache2-bin apache2-utils rclone openssl python3
  # the scripts that make the peer fixtures; the browser bridge's and the AutoFill provider's
  # crypto cross-checks (passkey signatures, attestation objects in CBOR)
  python3-cryptography python3-argon2 python3-cbor2
  # the browser bridge's end-to-end test: a real browser loading a test extension
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
