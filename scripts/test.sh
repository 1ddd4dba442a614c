#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite through ctest in both;
# then the threaded suites under ThreadSanitizer and every fuzz target for a fixed number of runs.
# The output closes with a recap of every stage (a failed stage names its failed tests, each with
# what it printed at its failure), then the release suite's ctest summary, so that the end of a
# long log says what went wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
status=0
recap=()

# Runs ctest in a build folder with the given arguments, keeping its output in ctest.log there,
# and adds the stage's line to the recap.
run_ctest() {
  local stage=$1 dir=$2; shift 2
  if (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") 2>&1 | tee "$dir/ctest.log"; then
    recap+=("$stage: $(grep -E '^[0-9]+% tests passed' "$dir/ctest.log" || echo 'passed')")
  else
    status=1
    local failed entry="$stage: FAILED" line excerpt
    failed=$(sed -n '/^The following tests FAILED:/,$p' "$dir/ctest.log" | grep -E '^[[:space:]]+[0-9]+ - ' \
      | sed -E 's/^[[:space:]]+[0-9]+ - //' || true)
    while read -r line; do
      [[ -n $line ]] || continue
      entry+=$'\n'"  $line"
      excerpt=$(failure_excerpt "$dir/ctest.log" "${line% (*}")
      if [[ -n $excerpt ]]; then entry+=$'\n'"$excerpt"; fi
    done <<<"$failed"
    recap+=("$entry")
  fi
}

# What a failed test printed, for the recap: from its first reported failure on (a gtest
# assertion, a sanitizer report) or else its last lines, at most 30 lines, indented.
failure_excerpt() {
  local log=$1 name=$2
  awk -v name="$name" '
    index($0, "Test #") && index($0, " " name " ") && /\*\*\*|Failed|Timeout|Exception/ { inside = 1; next }
    inside && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#/ || /^The following tests FAILED:/) { exit }
    inside { lines[n++] = $0 }
    END {
      while (n > 0 && lines[n - 1] ~ /^[[:space:]]*$/) n--
      first = -1
      for (i = 0; i < n && first < 0; i++)
        if (lines[i] ~ /: Failure$|ERROR: [A-Za-z]+Sanitizer|runtime error:|FAIL /) first = i
      if (first < 0) first = n > 20 ? n - 20 : 0
      for (i = first; i < n && i < first + 30; i++) print "    | " lines[i]
    }' "$log"
}

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== sanitized build (address, undefined)"
configure build-sanitize -DCMAKE_BUILD_TYPE=Debug -DPELLARO_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
run_ctest "sanitized suite" build-sanitize --timeout 300

# The suites whose tests run threads (job table, shared throttle, pause/resume/cancel against
# running transfers, installed-records lock, task pool and dispatcher, connection lanes), under
# ThreadSanitizer. Only those binaries are built; ctest skips the others. The suppressions name
# third-party libraries only.
echo "== thread-sanitized build (games, api, throttle, lib)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPELLARO_TSAN=ON
cmake --build build-tsan -j "$jobs" --target test_games test_api test_throttle test_lib
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  run_ctest "thread-sanitized suites" build-tsan --timeout 600 -E '_NOT_BUILT|^ui\.|^faults\.'

echo "== fuzz targets, a short fixed number of runs each"
if bash scripts/fuzz.sh 2>&1 | tee build-fuzz-short.log; then
  recap+=("fuzz targets: no finding")
else
  status=1
  found=$(grep -E '^fuzz target .* failed' build-fuzz-short.log | sed -E 's/^fuzz target ([^ ]+).*/\1/' | paste -sd ' ' - || true)
  recap+=("fuzz targets: FAILED: ${found:-the fuzz build, see above}")
fi

# The release suite runs last, so that ctest's summary closes the output. It builds the
# benchmarks too (they are run by hand, with bench/run), so that they keep building.
echo "== release build"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLARO_BENCH=ON
cmake --build build -j "$jobs"
run_ctest "release suite" build --timeout 300

echo "== recap"
printf '%s\n' "${recap[@]}"
grep -E '^[0-9]+% tests passed|^Total Test time' build/ctest.log || true
exit $status
