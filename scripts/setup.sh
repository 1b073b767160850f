#!/usr/bin/env bash
# Installs the Debian 12 packages Corrivan needs to build, run and test, or the
# packages named as arguments instead (bench/setup.sh passes its own).
# Idempotent and non-interactive: packages already present are skipped and
# `apt-get update` runs at most once.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config lld
  libgtkmm-4.0-dev libadwaita-1-dev libepoxy-dev
  nlohmann-json3-dev libboost1.81-dev libcurl4-openssl-dev libssl-dev
  # The cloud-init seed ISO is written in-process; crypt_r hashes guest passwords.
  libisofs-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 dbus
  qemu-system-x86 qemu-utils ovmf swtpm swtpm-tools
  fonts-cantarell adwaita-icon-theme
  # Tests only: a second RFB server to check the console against, and X tools to drive it.
  tigervnc-standalone-server x11-xserver-utils
  # Test-only: loads the page other devices use, headless.
  chromium
  # Test-only: reads files back out of the seed ISO (isoinfo).
  genisoimage
  # Test-only: other devices' addresses in a network namespace of the remote-access tests' own.
  iproute2
  # Test-only: validate the installed desktop entry and metadata; read the installed
  # window's icon (xwininfo, xprop).
  desktop-file-utils appstream x11-utils
  # Test-only: checks the manual pages.
  groff-base
  # Test-only: keys pressed through the X server (XTest), as a user presses them.
  libxtst-dev
  # Test-only: the accessibility bus and Debian's Python bindings that walk what a
  # screen reader is told (/usr/bin/python3).
  at-spi2-core python3-gi gir1.2-atspi-2.0
)
if [[ "${CORRIVAN_FUZZ:-}" != "" ]]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
if [[ $# -gt 0 ]]; then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "Installing ${missing[*]} needs root or sudo." >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
