# Shared pieces of the desktop tests: a private X display with a window manager, a private D-Bus session
# with a real keyring, throwaway HOME and XDG folders, and waits on the state of windows and pages. Source
# it; every helper cleans up through e2e_cleanup.
#
# Nothing here waits for a fixed time: every wait polls for the state the next step needs, gives up after a
# bounded time and says what it was waiting for.

E2E_PIDS=()
E2E_SCRATCH="${TMPDIR:-/tmp}/corvane-e2e-$$"  # prefix of the helpers' own scratch files
E2E_CAP="$E2E_SCRATCH.ppm"                     # the latest capture of a window

e2e_log() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# e2e_wait_for WHAT SECONDS CMD...: runs CMD every 0.1 s until it succeeds; after SECONDS it fails, naming
# WHAT. CMD's output passes through, so a command that prints what it found can be captured.
e2e_wait_for() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((${EPOCHREALTIME/./} + limit * 1000000))
  while :; do
    "$@" && return 0
    ((${EPOCHREALTIME/./} < deadline)) || break
    sleep 0.1
  done
  e2e_log "gave up after ${limit} s waiting for: $what"
  return 1
}

e2e_gone() {
  local pid
  for pid in "$@"; do kill -0 "$pid" 2>/dev/null && return 1; done
  return 0
}

# Asks every process to end, newest first; what is still there after a few seconds is killed.
e2e_cleanup() {
  local i
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do kill "${E2E_PIDS[i]}" 2>/dev/null || true; done
  e2e_wait_for "the test's processes to end" 3 e2e_gone "${E2E_PIDS[@]}" || true
  for i in "${E2E_PIDS[@]}"; do kill -9 "$i" 2>/dev/null || true; done
  E2E_PIDS=()
  rm -f "$E2E_CAP" "$E2E_SCRATCH.err"
}

# A fresh HOME with the XDG folders inside it; prints nothing, exports everything.
e2e_home() {
  local base=$1
  mkdir -p "$base/home" "$base/runtime"
  chmod 700 "$base/runtime"
  export HOME="$base/home"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_RUNTIME_DIR="$base/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  unset LANGUAGE LC_ALL LC_MESSAGES
  export LANG=${E2E_LANG:-C.UTF-8}
}

# e2e_fake_browser DIR LOG stay|end: the session's default browser for http and https is DIR/bin/fake-browser,
# which appends each address it is given to LOG and then stays alive, as a real browser would, or ends.
e2e_fake_browser() {
  local dir=$1 log=$2 rest=
  [ "$3" = stay ] && rest='exec sleep 300'
  mkdir -p "$dir/bin" "$XDG_DATA_HOME/applications"
  printf '#!/bin/sh\necho "$1" >> "%s"\n%s\n' "$log" "$rest" >"$dir/bin/fake-browser"
  chmod +x "$dir/bin/fake-browser"
  printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
    "$dir/bin/fake-browser" >"$XDG_DATA_HOME/applications/fake-browser.desktop"
  printf '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
  touch "$log"
}

e2e_wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }

# Our Xvfb runs, holds the lock of display N and answers there.
e2e_xvfb_ours() { kill -0 "$1" 2>/dev/null && [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$2-lock")" = "$1" ] && xdpyinfo >/dev/null 2>&1; }
e2e_xvfb_settled() { ! kill -0 "$1" 2>/dev/null || e2e_xvfb_ours "$@"; }

# Xvfb on a free display number, then openbox (focus and minimise need a window manager). The display
# listens only on the abstract socket, which belongs to the network namespace: runs side by side in
# namespaces of their own cannot reach each other's display, and only the lock file in /tmp is shared.
# Two runs may still pick the same number at once; the one whose Xvfb lost the lock takes the next.
# E2E_SCREEN sets the screen's size (1600x1000x24 unless told).
# Without -noreset, Xvfb starts over when its last client leaves, which is the probe that found it
# answering, and openbox connecting during that restart fails to open the display.
e2e_display() {
  local n pid
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 "${E2E_SCREEN:-1600x1000x24}" -nolisten tcp -nolisten unix -noreset >/dev/null 2>&1 &
    pid=$!
    E2E_PIDS+=($pid)
    export DISPLAY=":$n"
    e2e_wait_for "Xvfb on $DISPLAY to answer or end" 15 e2e_xvfb_settled "$pid" "$n"
    e2e_xvfb_ours "$pid" "$n" && break
  done
  e2e_xvfb_ours "$pid" "$n" || { e2e_log "no X display could be started"; return 1; }
  local wm_log="${TMPDIR:-/tmp}/corvane-openbox-${DISPLAY#:}.log"
  openbox --sm-disable >"$wm_log" 2>&1 &
  E2E_PIDS+=($!)
  e2e_wait_for "openbox to manage $DISPLAY" 30 e2e_wm_up && return 0
  e2e_xvfb_ours "$pid" "$n" || e2e_log "our Xvfb on $DISPLAY is gone or no longer answers"
  cat "$wm_log" >&2
  return 1
}

e2e_secrets_up() {
  dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

# A private session bus with gnome-keyring's Secret Service, its login keyring created and unlocked.
e2e_keyring() {
  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1) || return 1
  export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
  E2E_PIDS+=("$(sed -n 2p <<<"$out")")
  local env
  env=$(printf 'e2e-keyring' | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null) || true
  local pid
  pid=$(sed -n 's/^GNOME_KEYRING_PID=//p' <<<"$env")
  [ -n "$pid" ] && E2E_PIDS+=("$pid")
  e2e_wait_for "the keyring's Secret Service on the session bus" 20 e2e_secrets_up
}

# --- windows -----------------------------------------------------------------------------------------

# xdotool search, with its arguments. A window that goes away while xdotool walks the tree ends xdotool
# with an X error and no answer at all, so such a walk is taken again: it says nothing about the windows
# the caller asks for.
e2e_search() {
  local out i
  for i in $(seq 1 20); do
    out=$(xdotool search "$@" 2>"$E2E_SCRATCH.err")
    grep -q 'X Error' "$E2E_SCRATCH.err" && continue
    [ -n "$out" ] && echo "$out"
    return 0
  done
  e2e_log "xdotool search $* kept failing: $(head -n1 "$E2E_SCRATCH.err")"
  return 1
}

e2e_find_window() {
  local id
  id=$(e2e_search --onlyvisible "$@" | head -n1)
  [ -n "$id" ] && echo "$id"
}

# Waits for a mapped window whose title matches the regular expression; prints its id.
e2e_wait_window() { e2e_wait_for "a window titled /$1/" "${2:-30}" e2e_find_window --name "$1"; }

# Waits for a mapped window of the process; prints its id.
e2e_wait_pid_window() { e2e_wait_for "a window of process $1" "${2:-30}" e2e_find_window --pid "$1"; }

e2e_title() { xprop -id "$1" _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'; }

# Prints the window's title when it matches the regular expression.
e2e_title_is() { local t; t=$(e2e_title "$1") && [[ $t =~ $2 ]] && echo "$t"; }

# Waits until the window's title matches; prints the title.
e2e_wait_title() {
  e2e_wait_for "the title of window $1 to match /$2/" "${3:-30}" e2e_title_is "$1" "$2" ||
    { e2e_log "its title is '$(e2e_title "$1")'"; return 1; }
}

e2e_urgent() { xprop -id "$1" WM_HINTS 2>/dev/null | grep -q 'urgency hint bit is set'; }
e2e_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
e2e_hidden() { xprop -id "$1" _NET_WM_STATE 2>/dev/null | grep -q '_NET_WM_STATE_HIDDEN'; }
# In front: shown, not minimised, the window manager's active window and the one with the keyboard.
e2e_in_front() {
  e2e_viewable "$1" && ! e2e_hidden "$1" && [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] &&
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]
}
e2e_minimised() { ! e2e_viewable "$1" && e2e_hidden "$1"; }

# Brings a window to the front (restoring it when minimised) and waits until it is there.
e2e_front() {
  xdotool windowactivate "$1" 2>/dev/null
  e2e_wait_for "window $1 in front with the keyboard focus" "${2:-10}" e2e_in_front "$1"
}

e2e_minimise() {
  xdotool windowminimize "$1"
  e2e_wait_for "window $1 minimised" "${2:-10}" e2e_minimised "$1"
}

# Clicks at X,Y of the window's client area (where the web view is).
e2e_click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

e2e_shot() {
  local file=$1
  mkdir -p "$(dirname "$file")"
  import -window root "$file" 2>/dev/null && e2e_log "screenshot $file"
}

# --- what a window shows -----------------------------------------------------------------------------

# _e2e_mask WINDOW COLOUR FUZZ CONVERT_ARGS...: a capture of the window, white where it shows about that
# colour and black elsewhere, handed to convert's further arguments.
_e2e_mask() {
  local window=$1 colour=$2 fuzz=$3
  shift 3
  import -window "$window" "$E2E_CAP" 2>/dev/null || return 1
  convert "$E2E_CAP" -fuzz "$fuzz" -fill black +opaque "$colour" -fill white -opaque "$colour" "$@"
}

# e2e_pixels WINDOW COLOUR [FUZZ]: how many pixels of about that colour the window shows.
e2e_pixels() { _e2e_mask "$1" "$2" "${3:-8%}" -format '%[fx:floor(mean*w*h)]' info:; }

# e2e_box WINDOW COLOUR [FUZZ]: "width height" of the smallest box around every pixel of about that colour.
e2e_box() { _e2e_mask "$1" "$2" "${3:-8%}" -trim -format '%w %h\n' info: 2>/dev/null; }

# e2e_regions WINDOW COLOUR [FUZZ]: the patches of about that colour in the window, largest first, one
# "width height x y" line each (patches under 200 pixels are left out).
e2e_regions() {
  _e2e_mask "$1" "$2" "${3:-8%}" -define connected-components:verbose=true \
    -define connected-components:area-threshold=200 \
    -connected-components 8 null: 2>/dev/null |
    awk '$NF ~ /\(255/ { split($2, g, /[x+]/); print $4, g[1], g[2], g[3], g[4] }' | sort -rn | cut -d' ' -f2-
}

# The start page is the launcher's own and carries nothing for tests, so its views are read from the
# window the way a person reads them, by the colours its style sheet gives them:
#   sign-in form, a field focused   the focused input's edge (#6aa8ff): the page's only blue edge
#   gold button                     a block of #e9c766 to #d4a62f, as wide as the form: the sign-in button
#                                   (about 46 px high, greyed while a request is in flight) or the official
#                                   server's button of the server choice (about 74 px high)
e2e_form_focused() { local n; n=$(e2e_pixels "$1" '#6aa8ff') && [ "$n" -gt 300 ]; }

# Prints "width height x y" of the gold button, when one shows.
e2e_gold_button() {
  local w h x y
  read -r w h x y < <(e2e_regions "$1" '#dfb74b' 12% | head -n1) || return 1
  [ "$w" -ge 200 ] && echo "$w $h $x $y"
}

# Prints the centre of the official server's button, when the server choice shows.
e2e_server_button() {
  local w h x y
  read -r w h x y < <(e2e_gold_button "$1") || return 1
  [ "$h" -ge 60 ] && echo "$((x + w / 2)) $((y + h / 2))"
}

# The sign-in form shows with its button greyed: a request is in flight.
e2e_form_busy() { e2e_form_focused "$1" && ! e2e_gold_button "$1" >/dev/null; }

e2e_port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until something accepts connections on 127.0.0.1:PORT.
e2e_wait_port() { e2e_wait_for "a server on port $1" "${2:-30}" e2e_port_open "$1"; }
