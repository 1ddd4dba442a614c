#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite through ctest in both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
status=0

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300) || status=1
}

echo "== sanitized build (address, undefined)"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPELLARO_SANITIZE=ON
echo "== release build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exit $status
