#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite through ctest in both;
# then the threaded suites under ThreadSanitizer and every fuzz target for a fixed number of runs.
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

# The suites whose tests run threads (job table, shared throttle, pause/resume/cancel against
# running transfers, installed-records lock, task pool and dispatcher, connection lanes), under
# ThreadSanitizer. Only those binaries are built; ctest skips the others. The suppressions name
# third-party libraries only.
echo "== thread-sanitized build (games, api, throttle, lib)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLARO_TSAN=ON >/dev/null
cmake --build build-tsan -j "$jobs" --target test_games test_api test_throttle test_lib
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../tests/tsan.supp" \
  ctest --output-on-failure -j "$jobs" --timeout 600 -E '_NOT_BUILT|^ui\.|^faults\.') || status=1

echo "== fuzz targets, a short fixed number of runs each"
bash scripts/fuzz.sh || status=1

# The release suite runs last, so that ctest's summary closes the output. It builds the
# benchmarks too (they are run by hand, with bench/run), so that they keep building.
echo "== release build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLARO_BENCH=ON
exit $status
