#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and nothing
# else. Only packages that are missing are installed.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libssl-dev nlohmann-json3-dev libsimdjson-dev
  libyaml-cpp-dev zlib1g-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev python3
  # The window: Qt Widgets, Qt Multimedia for the trade alert, QtKeychain
  # for the key store (it loads libsecret at run time without depending on
  # it), a font that always renders, one for the pictographs of the texts
  # (buttons, headline), and xdg-open to open the data folder in the file
  # manager.
  qt6-base-dev qt6-multimedia-dev qtkeychain-qt6-dev libsecret-1-0 fonts-dejavu-core fonts-noto-color-emoji
  xdg-utils
  # The window's tests: a display server for screenshots, a session bus and
  # a Secret Service for the key store, gdbus to wait for it, the desktop
  # entry checker.
  xvfb xauth dbus gnome-keyring libglib2.0-bin desktop-file-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
