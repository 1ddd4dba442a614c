#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine. Quiet, and quick when all
# is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates
  # clang with its fuzzer runtime, for the libFuzzer targets (scripts/fuzz.sh)
  clang libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbrotli-dev libisal-dev
  nlohmann-json3-dev libhowardhinnant-date-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev
  xdg-utils zip unzip python3
  libsecret-1-dev gnome-keyring dbus dbus-bin
  chromium
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth x11-apps xdotool netpbm
  squashfuse squashfs-tools fuse3
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v node >/dev/null 2>&1; then
  echo "Node.js is required (version 20 or later)." >&2
  exit 1
fi

# The interface's packages, from its lockfile; skipped when node_modules is current.
bash "$(dirname "$0")/../ui/scripts/ensure-modules.sh"
