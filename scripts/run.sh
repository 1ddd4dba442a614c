#!/usr/bin/env bash
# Runs the launcher. The window is not built yet: for now this builds the core and the developer
# tool pellaro-invoke, and shows what the native side answers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
echo
echo "The launcher's window does not exist yet; its native side answers through build/tools/pellaro-invoke:"
data_dir=$(mktemp -d)
build/tools/pellaro-invoke --data-dir "$data_dir" app_info settings_get
