#!/usr/bin/env bash
# Runs the launcher against the sample service on this machine, so that it can be signed in for
# real: starts the service (tools/sample-service) in the background, builds a development
# launcher in build-dev whose service origin is the sample service and which trusts the
# service's own certificate authority besides the usual roots, and opens it. The service stops
# when the launcher does.
#
# Without a display it runs the launcher under a virtual X server, takes a screenshot after a few
# seconds, says where it is and stops everything.
#
# PELLARO_SAMPLE_PORT chooses the service's port on 127.0.0.1 (default 8443).
# PELLARO_SAMPLE_UPDATE=V makes the service offer a launcher update to version V, so that the
# self-update can be watched: the launcher runs from build-dev/Pellaro.app, laid out as an
# installed application bundle, which the update replaces by a stand-in that says it is V.
# PELLARO_SAMPLE_QUEST_BUILD=2 offers Sample Quest's next build (see tools/sample-service).
set -euo pipefail
cd "$(dirname "$0")/.."

port="${PELLARO_SAMPLE_PORT:-8443}"
origin="https://127.0.0.1:$port"
build="$PWD/build-dev"
state="$build/sample-service"
service="$build/tools/pellaro-sample-service"
service_log="$build/sample-service.log"

bash scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DPELLARO_TESTS=OFF \
  -DPELLARO_SERVICE_ORIGIN="$origin" -DPELLARO_EXTRA_ROOT="$state/ca.pem" >/dev/null
# The service comes first: the launcher embeds the authority that the service keeps in its
# state folder (made on the first run, reused afterwards).
cmake --build "$build" --target pellaro-sample-service
"$service" --state "$state" --init >/dev/null
cmake --build "$build" -j "$(nproc)"

# A fresh bundle each run: an earlier update may have replaced it with the stand-in.
bundle="$build/Pellaro.app"
rm -rf "$bundle"
mkdir -p "$bundle/Contents/MacOS"
cp "$build/pellaro" "$bundle/Contents/MacOS/pellaro"
launcher="$bundle/Contents/MacOS/pellaro"

"$service" --state "$state" --port "$port" ${PELLARO_SAMPLE_UPDATE:+--offer-update "$PELLARO_SAMPLE_UPDATE"} \
  --quest-build "${PELLARO_SAMPLE_QUEST_BUILD:-1}" \
  >"$service_log" 2>&1 &
service_pid=$!
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
trap stop_service EXIT
# It prints its address once it listens.
for _ in $(seq 100); do
  if grep -q "^Pellaro sample service on" "$service_log" 2>/dev/null; then break; fi
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "The sample service did not start:" >&2
    cat "$service_log" >&2
    exit 1
  fi
  sleep 0.1
done

cat <<MESSAGE
Sample service: $origin (its requests are logged in $service_log)
To sign in, choose "Sign in with Pellaro" in the launcher. It opens the link page in your browser:
  $origin/link?code=<the code the launcher shows>
(or open $origin/link and type the code). The browser does not know the service's certificate:
it was made by the service's own authority, $state/ca.pem. Accept it for this address, then
choose Link Account. The launcher keeps the session in your desktop's keyring (Secret Service).
MESSAGE

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$launcher" "$@"
  exit
fi

shot="$build/pellaro-screenshot.png"
echo "No display: running the launcher under Xvfb for a few seconds to take a screenshot."
PELLARO_SCREENSHOT_XWD="$build/pellaro-screenshot.xwd" xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$0" "$@" & pid=$!
  sleep 6
  xwd -root -silent > "$PELLARO_SCREENSHOT_XWD"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' "$launcher" "$@"
xwdtopnm "$build/pellaro-screenshot.xwd" 2>/dev/null | pnmtopng >"$shot" 2>/dev/null
rm -f "$build/pellaro-screenshot.xwd"
echo "Screenshot of the launcher's window: $shot"
