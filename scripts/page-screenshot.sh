#!/usr/bin/env bash
# Saves a picture of the launcher's first screen, as a PNG, once its page has drawn that screen
# on the X display named by DISPLAY (scripts/run.sh uses it on its virtual display).
#
#   DISPLAY=:N bash scripts/page-screenshot.sh LAUNCHER_PID OUTPUT.png [SECONDS]
#
# The page has drawn its first screen when the screen shows more than the window's frame and
# buttons (those alone are about 40 colours) and has held still for a second: the splash
# breathes and a first screen slides in, so neither holds still. Waits for at most SECONDS
# (default 60). Exits with status 0 once the screen is drawn; otherwise it still saves what the
# screen shows, says on standard error why that may not be the page, and exits with status 1, or
# with status 3 when the launcher's process came to run another program before its page was
# drawn: a self-update starts the new version in the launcher's place, in the same process.
set -euo pipefail

if [ $# -lt 2 ] || [ -z "${DISPLAY:-}" ]; then
  echo "usage: DISPLAY=:N bash scripts/page-screenshot.sh LAUNCHER_PID OUTPUT.png [SECONDS]" >&2
  exit 2
fi
launcher_pid=$1
shot=$2
seconds=${3:-60}

frame_colours=64      # at most this many colours: the window without its page
still_reads=2         # this many reads in a row equal to the one before, half a second apart

screen_digest() { xwd -root -silent 2>/dev/null | md5sum; }
# The program the process runs, as its file's device and inode: the path alone can stay the same
# across a restart, or read "(deleted)" once an update has replaced the file.
program_of() { stat -L -c '%d:%i' "/proc/$1/exe" 2>/dev/null || true; }
screen_colours() {
  xwd -root -silent 2>/dev/null | xwdtopnm 2>/dev/null | ppmhist -noheader 2>/dev/null | wc -l
}

problem=""
status=1
launcher_program=$(program_of "$launcher_pid")
previous=""
unchanged=0
deadline=$((SECONDS + seconds))
while true; do
  # An ended process that its parent has not reaped yet still answers kill, but has no program.
  program=$(program_of "$launcher_pid")
  if ! kill -0 "$launcher_pid" 2>/dev/null || [ -z "$program" ]; then
    problem="The launcher ended before its page was drawn."
    break
  fi
  if [ "$program" != "$launcher_program" ]; then
    problem="The launcher restarted as another program before its page was drawn."
    status=3
    break
  fi
  current=$(screen_digest)
  if [ "$current" = "$previous" ]; then unchanged=$((unchanged + 1)); else unchanged=0; fi
  previous=$current
  if [ "$unchanged" -ge "$still_reads" ] && [ "$(screen_colours)" -gt "$frame_colours" ]; then break; fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    if [ "$(screen_colours)" -gt "$frame_colours" ]; then
      problem="The launcher's page kept changing for $seconds s; the picture shows it as it was then."
    else
      problem="The launcher's page did not draw within $seconds s: the window shows nothing of it."
    fi
    break
  fi
  sleep 0.5
done

xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"$shot" 2>/dev/null
if [ -n "$problem" ]; then
  echo "$problem" >&2
  exit "$status"
fi
