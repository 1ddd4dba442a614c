#!/usr/bin/env bash
# Installs the interface's packages with npm ci when node_modules is missing or older than the
# lockfile (npm ci itself refuses a package.json that the lockfile does not match). Quiet, and a
# no-op when the packages are current. Holds ui/.modules.lock so that builds in several build
# directories never install over each other.
set -euo pipefail
ui_dir=$(cd "$(dirname "$0")/.." && pwd)
installed="$ui_dir/node_modules/.package-lock.json"

exec 9>"$ui_dir/.modules.lock"
flock 9
if [ ! -f "$installed" ] || [ "$ui_dir/package-lock.json" -nt "$installed" ]; then
  echo "Installing the interface's packages (npm ci)"
  (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$installed"
fi
