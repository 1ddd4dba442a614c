#!/usr/bin/env bash
# Runs every test of the interface: the output check, the component tests and the browser tests.
# The browser tests run against a CMake build's page (its embedded policy and script digest come
# from there), so with a build at PELLARO_BUILD_DIR (else ../build) this rebuilds that page from
# the current sources and runs the interface's tests through ctest. Without a build it runs the
# first two and says how to get the third.
set -euo pipefail
ui_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${PELLARO_BUILD_DIR:-$ui_dir/../build}

if [ -f "$build_dir/CTestTestfile.cmake" ]; then
  cmake --build "$build_dir" --target pellaro_assets
  exec ctest --test-dir "$build_dir" -R '^ui\.' --output-on-failure
fi

cd "$ui_dir"
node --test tests/check-dist.test.mjs
node node_modules/vitest/vitest.mjs run --config tests/vitest.config.mjs
echo "Browser tests skipped: no CMake build at $build_dir. Configure one there (cmake -S .. -B ../build)" \
  "or point PELLARO_BUILD_DIR at an existing build, then run npm test again." >&2
