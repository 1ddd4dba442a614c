#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang in build-fuzz and runs each of them.
#   scripts/fuzz.sh                 a short, fixed number of runs per target from a fixed seed,
#                                   as CI does; a finding ends with status 1
#   scripts/fuzz.sh --seconds S [target...]
#                                   a long run by hand: S seconds per target, growing the kept
#                                   corpus in build-fuzz/corpus
# Findings are written to build-fuzz/findings/. Each one becomes a regular test before its fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=""
if [ "${1:-}" = "--seconds" ]; then
  seconds=$2
  shift 2
fi

# Runs per target in the short mode: the slow ones (a whole archive per run, or a file
# extraction on disk) get fewer.
declare -A runs=(
  [json_records]=20000 [dates]=100000 [url]=50000
  [zip_end_record]=100000 [zip64_records]=100000 [central_directory]=100000
  [zip_directory]=50000 [zip_entries]=20000 [archive_extract]=2000
  [content_range]=100000 [group_stream]=2000
)
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(json_records dates url zip_end_record zip64_records central_directory zip_directory
           zip_entries archive_extract content_range group_stream)
fi

dir=${PELLARO_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELLARO_FUZZ=ON -DPELLARO_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target fuzz
rm -rf "$dir/seeds"
"$dir/fuzz/pellaro-fuzz-seeds" "$dir/seeds"
mkdir -p "$dir/findings"

status=0
for target in "${targets[@]}"; do
  if [ -n "$seconds" ]; then
    mkdir -p "$dir/corpus/$target"
    limits=(-max_total_time="$seconds" "$dir/corpus/$target")
  else
    # A fresh folder for what the short run finds, so that every CI run starts alike.
    rm -rf "$dir/short/$target" && mkdir -p "$dir/short/$target"
    limits=(-seed=1 -runs="${runs[$target]}" "$dir/short/$target")
  fi
  echo "== fuzz $target"
  if ! "$dir/fuzz/fuzz_$target" -max_len=65536 -artifact_prefix="$dir/findings/$target-" \
      -print_final_stats=1 "${limits[@]}" "$dir/seeds/$target" 2>"$dir/findings/$target.log"; then
    tail -n 40 "$dir/findings/$target.log"
    echo "fuzz target $target failed: $dir/findings/$target.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$dir/findings/$target.log" || true
  fi
done
exit $status
