#!/usr/bin/env bash
# Installs what building, running and testing Pelora needs on Debian 12; does nothing when all is there.
# With --fuzz, also what `make fuzz` needs (AFL++).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  g++ cmake ninja-build pkg-config make
  libgtest-dev libgmock-dev libbenchmark-dev libboost1.81-dev libssl-dev ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libfmt-dev libturbojpeg0-dev libpng-dev
  libwebp-dev libyuv-dev libqrcodegencpp-dev libbrotli-dev brotli libicu-dev
  libx11-dev libxext-dev libxtst-dev libxrandr-dev libxres-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libgl1-mesa-dri libsecret-1-dev
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-xkb-dev libxcb-res0-dev
  libxcb-ewmh-dev libxcb-icccm4-dev libxcb-keysyms1-dev
  # running without a display, and the tests
  xvfb xauth xfwm4 xterm dbus gnome-keyring xclip xdotool x11-utils x11-xserver-utils imagemagick
  zbar-tools chromium
  iproute2
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
[[ "${1:-}" == --fuzz ]] && packages+=(afl++)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing ${#missing[@]} missing packages: ${missing[*]}"
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's font and its browser tests come from npm.
if [[ -f package.json ]]; then
  stamp=node_modules/.install-stamp
  if [[ ! -f $stamp || package.json -nt $stamp || ( -f package-lock.json && package-lock.json -nt $stamp ) ]]; then
    if [[ -f package-lock.json ]]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
    touch "$stamp"
  fi
fi
