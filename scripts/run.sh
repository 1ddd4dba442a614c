#!/usr/bin/env bash
# Builds the launcher and opens its window. On a machine without a display it runs the launcher
# under a virtual X server, takes a screenshot of the window and says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DPELLARO_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/pellaro "$@"
fi

shot="$PWD/build/pellaro-screenshot.png"
echo "No display: running the launcher under Xvfb for a few seconds to take a screenshot."
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  build/pellaro "$@" & pid=$!
  sleep 6
  xwd -root -silent > build/pellaro-screenshot.xwd
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' run "$@"
xwdtopnm build/pellaro-screenshot.xwd 2>/dev/null | pnmtopng > "$shot" 2>/dev/null
rm -f build/pellaro-screenshot.xwd
echo "Screenshot of the launcher's window: $shot"
