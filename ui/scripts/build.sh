#!/usr/bin/env bash
# Builds the interface into OUT_DIR and checks that the result is fit to embed.
# Usage: build.sh OUT_DIR
set -euo pipefail
ui_dir=$(cd "$(dirname "$0")/.." && pwd)
out_dir=${1:?usage: build.sh OUT_DIR}

bash "$ui_dir/scripts/ensure-modules.sh"
# A shared hold on the lock keeps a concurrent npm ci from replacing the packages mid-build.
exec 9>"$ui_dir/.modules.lock"
flock -s 9
cd "$ui_dir"
node node_modules/vite/bin/vite.js build --logLevel warn --outDir "$out_dir" --emptyOutDir
node scripts/check-dist.mjs "$out_dir"
