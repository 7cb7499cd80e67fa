#!/usr/bin/env bash
# Runs a command on an X display of its own with a window manager (focus and minimise need one) and a
# throwaway HOME, then stops both and removes the HOME. The exit status is the command's.
#
# Each step waits for the state it needs, bounded, and fails loudly when it does not come:
#   Xvfb -displayfd  picks a free display number itself and writes it once the server accepts clients,
#                    so two runs at once never share a display
#   openbox --startup  runs its command once it manages the screen; the root window's
#                    _NET_SUPPORTING_WM_CHECK is then checked once
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 command [argument...]" >&2; exit 2; }
source "$(cd "$(dirname "$0")/../../e2e" && pwd)/lib.sh"  # e2e_home, e2e_log

base=$(mktemp -d "${TMPDIR:-/tmp}/corvane-display.XXXXXX")
pids=()
stop() {
  # Stopped in reverse order and waited for, so the display's lock and socket are gone when this returns.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  rm -rf "$base"
}
trap stop EXIT
e2e_home "$base"

exec {xvfb}< <(exec Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>"$base/xvfb.log")
pids+=($!)
if ! read -r -t 30 -u "$xvfb" display_number; then
  e2e_log "Xvfb did not come up:"; cat "$base/xvfb.log" >&2; exit 1
fi
export DISPLAY=":$display_number"

# Openbox writes its own messages to the same output; they go to its log.
wm_started() {
  local line
  while read -r -t 30 -u "$wm" line; do
    [ "$line" = managing ] && return 0
    echo "$line" >>"$base/openbox.log"
  done
  return 1
}
exec {wm}< <(exec openbox --sm-disable --startup "echo managing" 2>>"$base/openbox.log")
pids+=($!)
if ! wm_started || ! xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; then
  e2e_log "openbox did not come up on $DISPLAY:"; cat "$base/openbox.log" >&2; exit 1
fi

# A session bus of its own that activates nothing: without one, GLib autolaunches a bus on this display,
# and a standard one starts the accessibility bus; either would outlive this script.
cat >"$base/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$base</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
exec {bus}< <(exec dbus-daemon --config-file="$base/bus.conf" --nofork --print-address=1 2>"$base/bus.log")
pids+=($!)
if ! read -r -t 30 -u "$bus" DBUS_SESSION_BUS_ADDRESS; then
  e2e_log "the session bus did not come up:"; cat "$base/bus.log" >&2; exit 1
fi
# No accessibility bus to find, so GTK is not to look for one.
export DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE=1

status=0
"$@" || status=$?
exit "$status"
