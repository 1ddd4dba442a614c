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
  xdg-utils zip unzip python3 curl
  libsecret-1-dev gnome-keyring dbus dbus-bin
  chromium
  libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth x11-apps x11-utils xdotool netpbm
  # the window benchmark reads the virtual screen through shared memory (bench/window_bench.cpp)
  libx11-dev libxext-dev
  squashfuse squashfs-tools fuse3
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The interface's build tools need Node.js 20.19 or later; Debian 12's own package is 18.
node_is_recent() {
  command -v node >/dev/null 2>&1 &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number);
             process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "Installing: nodejs npm"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if ! node_is_recent; then
  # The npm registry carries Node.js itself as packaged binaries (the "node" package installs the
  # one for this machine); a global install puts it in /usr/local/bin, ahead of the system's.
  echo "Node.js $(node --version) is older than 20.19: installing Node.js 22 through npm"
  $sudo npm install --global --no-audit --no-fund --loglevel=error node@22 >/dev/null
  hash -r
  if ! node_is_recent; then
    echo "Node.js 20.19 or later is required; found $(node --version) at $(command -v node)." >&2
    exit 1
  fi
fi

# The interface's packages, from its lockfile; skipped when node_modules is current.
bash "$(dirname "$0")/../ui/scripts/ensure-modules.sh"
