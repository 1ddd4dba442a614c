#!/usr/bin/env bash
# Saves a picture of the launcher's first screen, as a PNG, once its page has drawn that screen
# on the X display named by DISPLAY (scripts/run.sh uses it on its virtual display).
#
#   DISPLAY=:N bash scripts/page-screenshot.sh LAUNCHER_PID OUTPUT.png [SECONDS]
#
# The page has drawn its first screen when the screen shows more than the window's frame and
# buttons (those alone are about 40 colours) and has held still for a second: the splash
# breathes and a first screen slides in, so neither holds still. A self-update starts the new
# version in the launcher's place, in the same process; once the process runs another program,
# the picture waits for that program instead: for a window on the screen, held still for a
# second (the old program's windows vanish with it, so a window then is the new program's).
#
# Waits for at most SECONDS (default 60). A read of the screen that fails (the display can fail
# one while windows vanish) counts as nothing drawn yet. The picture is written beside OUTPUT.png
# and renamed over it once complete, so a failure never leaves a broken file there.
#
# Exit status: 0 once the page is drawn. Otherwise it says on standard error why the picture may
# not be the page, or why there is none: status 1, with the screen saved as last read; 3 when the
# launcher's process came to run another program before its page was drawn. The picture is then
# that program's window, saved only when a read of the screen showed it: when that program shows
# no window within SECONDS or ends without one, nothing is saved (the bare screen is no picture of
# it). Status 4 when no read of the screen succeeded (since the restart, if there was one): nothing
# is saved. Whenever nothing is saved, OUTPUT.png is left as it was.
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

work=$(mktemp -d)
partial="$shot.partial.$$"
trap 'rm -rf "$work"; rm -f "$partial"' EXIT
trap 'exit 130' INT TERM
screen="$work/screen.pnm"  # the last good read of the screen
screen_digest=""
screen_window=false        # whether a named window showed when $screen was read

# Reads the screen into $screen and its digest into screen_digest. A failed read leaves the last
# good one in place.
read_screen() {
  xwd -root -silent 2>/dev/null | xwdtopnm >"$work/read.pnm" 2>/dev/null || return 1
  mv -f "$work/read.pnm" "$screen"
  screen_digest=$(md5sum <"$screen")
}
# Forgets the reads so far: they show a program that no longer runs.
forget_reads() { rm -f "$screen"; screen_digest=""; screen_window=false; }
screen_colours() { ppmhist -noheader "$screen" 2>/dev/null | wc -l; }
# A visible window with a name: a program's own window, not the bare screen.
window_shown() { xdotool search --onlyvisible --name . >/dev/null 2>&1; }
# The program the process runs, as its file's device and inode: the path alone can stay the same
# across a restart, or read "(deleted)" once an update has replaced the file.
program_of() { stat -L -c '%d:%i' "/proc/$1/exe" 2>/dev/null || true; }

# Whether the last read shows what the program now running draws first.
drawn() {
  if $restarted; then
    $screen_window
  else
    [ "$(screen_colours)" -gt "$frame_colours" ]
  fi
}

# Whether the last good read may stand as the picture: after a restart only when it shows the
# new program's window, since the bare screen tells nothing of that program.
read_may_stand() { [ -s "$screen" ] && { ! $restarted || $screen_window; }; }

# Why the picture may not show the first screen, or why there is none, for the way the wait
# ended ("drawn", "ended" or "timeout"); nothing when it does.
report() {
  case "$1:$restarted" in
    drawn:false) ;;
    drawn:true)
      echo "The launcher restarted as another program before its page was drawn; the picture shows that program's window." ;;
    ended:false) echo "The launcher ended before its page was drawn." ;;
    ended:true)
      if $screen_window; then
        echo "The launcher restarted as another program, which ended before its window held still; the picture shows that window as it last was."
      else
        echo "The launcher restarted as another program, which ended before it showed a window."
      fi ;;
    timeout:*)
      if ! [ -s "$screen" ]; then
        :  # said below: no picture
      elif $restarted && ! $screen_window && ! $last_read_ok; then
        echo "The launcher restarted as another program before its page was drawn; the screen could not be read at the end of $seconds s."
      elif $restarted && ! $screen_window; then
        echo "The launcher restarted as another program before its page was drawn, and that program showed no window within $seconds s."
      elif $restarted && ! $last_read_ok; then
        echo "The launcher restarted as another program before its page was drawn; the screen could not be read at the end of $seconds s, and the picture shows that program's window as it last was."
      elif $restarted; then
        echo "The launcher restarted as another program before its page was drawn; that program's window kept changing for $seconds s, and the picture shows it as it was then."
      elif ! $last_read_ok; then
        echo "The screen could not be read at the end of $seconds s; the picture shows it as it last was."
      elif [ "$(screen_colours)" -gt "$frame_colours" ]; then
        echo "The launcher's page kept changing for $seconds s; the picture shows it as it was then."
      else
        echo "The launcher's page did not draw within $seconds s: the window shows nothing of it."
      fi ;;
  esac
}

launcher_program=$(program_of "$launcher_pid")
restarted=false
last_read_ok=false
previous=""
unchanged=0
deadline=$((SECONDS + seconds))
while true; do
  # An ended process that its parent has not reaped yet still answers kill, but has no program.
  program=$(program_of "$launcher_pid")
  if ! kill -0 "$launcher_pid" 2>/dev/null || [ -z "$program" ]; then
    outcome=ended
    break
  fi
  if ! $restarted && [ "$program" != "$launcher_program" ]; then
    restarted=true
    forget_reads
    previous=""
    unchanged=0
  fi
  # Looked for before the read, so that the read shows the window found.
  window_before_read=false
  if $restarted && window_shown; then window_before_read=true; fi
  if read_screen; then
    last_read_ok=true
    screen_window=$window_before_read
    if [ "$screen_digest" = "$previous" ]; then unchanged=$((unchanged + 1)); else unchanged=0; fi
    previous=$screen_digest
    if [ "$unchanged" -ge "$still_reads" ] && drawn; then
      outcome=drawn
      break
    fi
  else
    # The screen is changing under the read: it has not held still.
    last_read_ok=false
    previous=""
    unchanged=0
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    outcome=timeout
    break
  fi
  sleep 0.5
done

# The picture is the last good read of the program now running, when it may stand as one.
picture=false
if read_may_stand && pnmtopng <"$screen" >"$partial" 2>/dev/null; then
  mv -f "$partial" "$shot"
  picture=true
fi
report "$outcome" >&2
if ! $picture; then
  if $restarted && [ -s "$screen" ] && ! $screen_window; then
    echo "No picture was taken: no read of the screen since the launcher restarted showed a window of that program." >&2
    exit 3
  fi
  if $restarted; then
    echo "No picture was taken: no read of the screen of display $DISPLAY succeeded since the launcher restarted." >&2
  else
    echo "No picture was taken: the screen of display $DISPLAY could not be read." >&2
  fi
  exit 4
fi
if $restarted; then exit 3; fi
if [ "$outcome" != drawn ]; then exit 1; fi
