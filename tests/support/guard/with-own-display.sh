#!/usr/bin/env bash
# Runs a program on an X server of its own, which ends with it.
#   with-own-display.sh PROGRAM [ARGUMENT...]
# Whatever the program's processes tie to the display (the session bus D-Bus starts for a program
# on X without one, its services) ends with the server, as it does when a desktop session ends.
# The server takes the first free display number (-displayfd), so runs side by side never meet.
set -u
fifo=$(mktemp -u /tmp/portico-display-XXXXXX)
mkfifo -m 600 "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
server=$!
read -r -t 60 number <"$fifo"
rm -f "$fifo"
if [ -z "${number:-}" ]; then
  echo "with-own-display.sh: Xvfb did not start" >&2
  kill "$server" 2>/dev/null
  exit 1
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
"$@"
status=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
exit $status
