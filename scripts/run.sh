#!/usr/bin/env bash
# Runs the launcher against the sample service on this machine, so that it can be signed in for
# real: starts the service (tools/sample-service) in the background, builds a development
# launcher in build-dev whose service origin is the sample service and which trusts the
# service's own certificate authority besides the usual roots, and opens it. The service stops
# when the launcher does.
#
# Without a D-Bus session (or without a Secret Service on it) it starts a private session bus
# and an unlocked keyring of its own (kept in build-dev/keyring), so that signing in can store
# the session. Without a display it runs the launcher on a virtual X server (Xvfb), saves a
# screenshot once the page has drawn its first screen (scripts/page-screenshot.sh), or says that
# it took none, and keeps the launcher running until Ctrl-C.
#
# With --no-window it starts the service (and the bus and keyring it needs) without the
# launcher, until Ctrl-C, so that pellaro-invoke can work on the launcher's data folder, which a
# running launcher holds. Other arguments go to the launcher.
#
# PELLARO_SAMPLE_PORT chooses the service's port on 127.0.0.1 (default 8443).
# PELLARO_SAMPLE_UPDATE=V makes the service offer a launcher update to version V, so that the
# self-update can be watched: the launcher runs from build-dev/Pellaro.app, laid out as an
# installed application bundle, which the update replaces by a stand-in that says it is V; without
# a display, this script then says that the launcher restarted as V, and the screenshot shows the
# stand-in's window. When the stand-in shows none (without xmessage it ends at once), no
# screenshot is taken and this script says why.
# PELLARO_SAMPLE_QUEST_BUILD=2 offers Sample Quest's next build (see tools/sample-service).
set -euo pipefail
cd "$(dirname "$0")/.."

window=true
if [ "${1:-}" = "--no-window" ]; then
  window=false
  shift
fi
port="${PELLARO_SAMPLE_PORT:-8443}"
origin="https://127.0.0.1:$port"
build="$PWD/build-dev"
state="$build/sample-service"
service="$build/tools/pellaro-sample-service"
service_log="$build/sample-service.log"

# Before anything is built or written: a second run must not touch the running one's log.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port on 127.0.0.1 is taken (is scripts/run.sh running already?)." >&2
  echo "Stop that one, or choose another port with PELLARO_SAMPLE_PORT." >&2
  exit 1
fi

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

# Everything started below is stopped by its process id when this script ends.
started=()
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_started EXIT
trap 'exit 130' INT TERM

"$service" --state "$state" --port "$port" ${PELLARO_SAMPLE_UPDATE:+--offer-update "$PELLARO_SAMPLE_UPDATE"} \
  --quest-build "${PELLARO_SAMPLE_QUEST_BUILD:-1}" \
  >"$service_log" 2>&1 &
service_pid=$!
started+=("$service_pid")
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

secret_service_on_bus() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}

# A session bus of our own when there is none.
private_bus=false
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  address_file=$(mktemp)
  dbus-daemon --session --nofork --print-address=1 >"$address_file" 2>/dev/null &
  started+=("$!")
  for _ in $(seq 100); do
    if [ -s "$address_file" ]; then break; fi
    sleep 0.1
  done
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$address_file")
  export DBUS_SESSION_BUS_ADDRESS
  private_bus=true
  rm -f "$address_file"
  echo "Started a private D-Bus session for the launcher."
fi

# An unlocked keyring of our own when nothing offers the Secret Service. Its files stay in
# build-dev/keyring (a throw-away password), so a session survives the next run.
if ! secret_service_on_bus; then
  mkdir -p "$build/keyring"
  printf 'pellaro-dev' | XDG_DATA_HOME="$build/keyring" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  started+=("$!")
  for _ in $(seq 200); do
    if secret_service_on_bus; then break; fi
    sleep 0.1
  done
  if ! secret_service_on_bus; then
    echo "Could not start a keyring (gnome-keyring-daemon); signing in will fail." >&2
  else
    echo "Started an unlocked keyring for the launcher (its files: $build/keyring)."
  fi
fi

if ! $window; then
  # pellaro-invoke in another terminal finds the keyring on this bus only when told where it is.
  bus_line=""
  if $private_bus; then bus_line="  export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS'"$'\n'; fi
  cat <<MESSAGE
Sample service: $origin (its requests are logged in $service_log)
No window: the sample service and the keychain run until you press Ctrl-C. The launcher's
commands work from another terminal, for example:
  cd $PWD
${bus_line}  build-dev/tools/pellaro-invoke games_list
MESSAGE
  wait "$service_pid" || true
  exit
fi

cat <<MESSAGE
Sample service: $origin (its requests are logged in $service_log)
To sign in, choose "Sign in with Pellaro" in the launcher. It opens the link page in your browser:
  $origin/link?code=<the code the launcher shows>
(or open $origin/link and type the code). The browser does not know the service's certificate:
it was made by the service's own authority, $state/ca.pem. Accept it for this address, then
choose Link Account. Or approve the code with a command instead of the browser:
  curl --cacert $state/ca.pem -d code=<the code> -d action=approve $origin/link
MESSAGE

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  "$launcher" "$@"
  exit
fi

# No display: a virtual one. Xvfb picks a free display number and writes it to the descriptor;
# -noreset keeps it from starting afresh (and refusing connections) when its last client leaves.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$display_file" 2>/dev/null &
started+=("$!")
for _ in $(seq 100); do
  if [ -s "$display_file" ]; then break; fi
  sleep 0.1
done
DISPLAY=":$(head -n 1 "$display_file")"
export DISPLAY
rm -f "$display_file"
unset WAYLAND_DISPLAY

"$launcher" "$@" &
launcher_pid=$!
started+=("$launcher_pid")

# Its first screen, once the page has drawn it (not just the window's frame). An earlier run's
# screenshot goes first: the file named below is always this run's, and is there only when this
# run took one.
shot="$build/pellaro-screenshot.png"
rm -f "$shot"
shot_status=0
bash scripts/page-screenshot.sh "$launcher_pid" "$shot" 2>"$build/screenshot.log" || shot_status=$?

# A self-update replaces the bundle's program and starts it in the launcher's place: the sample
# service's stand-in, which draws no page; the screenshot shows its window once it showed one,
# and there is none when it showed no window. Why the screenshot script did not see the page is
# then beside the point.
if ! cmp -s "$build/pellaro" "$launcher"; then
  cat <<MESSAGE
The launcher updated itself: it replaced $bundle with version ${PELLARO_SAMPLE_UPDATE:-?}
from the sample service and restarted as that version, a stand-in that says so (with xmessage
installed, in a small window on the virtual display $DISPLAY).
MESSAGE
  if [ "$shot_status" -eq 3 ] && [ -s "$shot" ]; then
    echo "Screenshot: $shot"
  else
    echo "No screenshot was taken:"
    if [ "$shot_status" -eq 3 ]; then
      sed 's/^/  /' "$build/screenshot.log"
    else
      # Only status 3 says that the screenshot script saw the restart. Without it, the stand-in
      # ended before the script looked again (without xmessage it ends at once) or the script had
      # stopped looking, and a picture it saved shows the launcher before the restart; what the
      # script said is about that launcher.
      echo "  The screenshot script did not see the launcher restart as the stand-in (without xmessage"
      echo "  the stand-in shows no window and ends at once)."
      if [ -s "$shot" ]; then
        rm -f "$shot"
        echo "  Its picture showed the launcher before the restart, not the stand-in."
      fi
    fi
  fi
  echo "Run scripts/run.sh again to start from the built launcher."
  wait "$launcher_pid" || true
  exit
fi

shot_line="Screenshot of its window: $shot"
if [ "$shot_status" -ne 0 ]; then
  cat "$build/screenshot.log" >&2
  if [ -s "$shot" ]; then
    echo "The screenshot may not show the page; take a new one with the command below." >&2
  else
    echo "No screenshot was taken; take one with the command below." >&2
    shot_line="No screenshot of its window (see above)."
  fi
fi

cat <<MESSAGE
No display: the launcher runs on the virtual display $DISPLAY until you press Ctrl-C.
$shot_line
Its window can be driven from another terminal, for example:
  DISPLAY=$DISPLAY xdotool mousemove 800 580 click 1        # click "Sign in with Pellaro"
  DISPLAY=$DISPLAY xwd -root -silent | xwdtopnm | pnmtopng > screen.png   # see the code it shows
MESSAGE
wait "$launcher_pid" || true
