# Shared pieces of the desktop tests: a private X display with a window manager, a private D-Bus session
# with a real keyring, throwaway HOME and XDG folders. Source it; every helper cleans up through e2e_cleanup.

E2E_PIDS=()

e2e_log() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

e2e_cleanup() {
  local pid
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${E2E_PIDS[i]}
    kill "$pid" 2>/dev/null || true
  done
  sleep 0.3
  for pid in "${E2E_PIDS[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  E2E_PIDS=()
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

# Xvfb on a free display number, then openbox (focus and minimise need a window manager).
e2e_display() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    E2E_PIDS+=($!)
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 150); do
      xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
    if xdpyinfo >/dev/null 2>&1; then break; fi
  done
  xdpyinfo >/dev/null 2>&1 || { e2e_log "no X display could be started"; return 1; }
  local wm_log="${TMPDIR:-/tmp}/corvane-openbox-${DISPLAY#:}.log" attempt i
  # A busy machine can take a while; openbox that exits or never answers gets one more start, then it is
  # a failure all the same.
  for attempt in 1 2; do
    openbox --sm-disable >"$wm_log" 2>&1 &
    E2E_PIDS+=($!)
    for i in $(seq 1 300); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      sleep 0.1
    done
    e2e_log "openbox did not come up (attempt $attempt):"; cat "$wm_log" >&2
  done
  return 1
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
  local i
  for i in $(seq 1 200); do
    dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.1
  done
  e2e_log "the keyring did not come up"; return 1
}

# Waits for a window whose title matches the regular expression; prints its id.
e2e_wait_window() {
  local pattern=$1 limit=${2:-30} i id
  for i in $(seq 1 $((limit * 10))); do
    id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n1)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.1
  done
  return 1
}

e2e_title() { xprop -id "$1" _NET_WM_NAME 2>/dev/null | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'; }

# Waits until the window's title matches; prints the title.
e2e_wait_title() {
  local id=$1 pattern=$2 limit=${3:-30} i t
  for i in $(seq 1 $((limit * 10))); do
    t=$(e2e_title "$id")
    if [[ $t =~ $pattern ]]; then echo "$t"; return 0; fi
    sleep 0.1
  done
  e2e_log "title of $id is '$t', wanted /$pattern/"
  return 1
}

e2e_urgent() { xprop -id "$1" WM_HINTS 2>/dev/null | grep -q 'urgency hint bit is set'; }

e2e_shot() {
  local file=$1
  mkdir -p "$(dirname "$file")"
  import -window root "$file" 2>/dev/null && e2e_log "screenshot $file"
}

# Waits until something accepts connections on 127.0.0.1:PORT.
e2e_wait_port() {
  local port=$1 limit=${2:-30} i
  for i in $(seq 1 $((limit * 10))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  e2e_log "nothing listens on port $port"; return 1
}
