#!/usr/bin/env bash
# The launcher end to end, as a person and the desktop see it: a real X display with a window manager, a
# real keyring, the reference service and an HTTPS game site on loopback, real keyboard and mouse input.
#   run.sh BUILD PKI SHOTS
# BUILD holds a launcher built by prepare.sh (service at https://localhost:47443, game site localhost),
# PKI the folder prepare.sh filled, SHOTS where the screenshots go. Run it in a private network namespace
# (70-e2e.sh does): the game site needs port 443.
set -uo pipefail
build=$1 pki=$2 shots=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
trap e2e_cleanup EXIT

SERVICE_PORT=47444 PROXY_PORT=47443
launcher="$build/src/platform/linux/app/corvane"
T=$(mktemp -d /tmp/corvane-e2e.XXXXXX)
mkdir -p "$shots"
rm -f "$shots"/*.png

failures=0
pass() { printf 'PASS %s\n' "$*"; }
fail() { printf 'FAIL %s\n' "$*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }

# --- the world around the launcher ------------------------------------------------------------------
e2e_home "$T"
no_display=$(env -u DISPLAY -u WAYLAND_DISPLAY "$launcher" 2>&1)
status=$?
check "with no display the launcher exits 101 saying it cannot create the window" \
  bash -c "[ $status -eq 101 ] && [[ \"\$1\" == 'cannot create window: '?* ]]" _ "$no_display"
e2e_display || exit 1
e2e_keyring || exit 1

# The tools script: shows the language global in the title, and asks for attention on the site's news.
cat > "$T/tools.js" <<'JS'
(function () {
  var lang = window.__cvLang;
  document.getElementById('tools').textContent = 'Tools active (' + lang + ')';
  document.title = 'Harbor Watch [tools ' + lang + ']';
  window.addEventListener('harbor-news', function (e) { document.title = '\u2605 ' + e.detail; });
})();
JS
"$build/server/service/corvane-service" --listen=127.0.0.1:$SERVICE_PORT \
  --tls_certificate="$pki/pki/localhost.pem" --tls_private_key="$pki/pki/localhost.key" \
  --agreement_key_file="$pki/keys/agreement.key" --signing_key_file="$pki/keys/signing.key" \
  --database="sqlite:$T/service.db" --script_file="$T/tools.js" --access_log="$T/access.log" \
  --password_hash=interactive >"$T/service.out" 2>&1 &
E2E_PIDS+=($!)
python3 "$here/delay_proxy.py" $PROXY_PORT $SERVICE_PORT "$T/delay" >/dev/null 2>&1 &
E2E_PIDS+=($!)
python3 "$here/game_site.py" --cert "$pki/pki/localhost.pem" --key "$pki/pki/localhost.key" --state "$T/site" \
  >"$T/site.out" 2>&1 &
E2E_PIDS+=($!)
e2e_wait_port $SERVICE_PORT && e2e_wait_port $PROXY_PORT && e2e_wait_port 443 || { cat "$T/site.out"; exit 1; }

# The default browser is a recorder that stays alive, as a real browser would.
mkdir -p "$T/bin" "$XDG_DATA_HOME/applications"
cat > "$T/bin/fake-browser" <<EOF
#!/bin/sh
echo "\$1" >> "$T/browser.log"
exec sleep 300
EOF
chmod +x "$T/bin/fake-browser"
printf '[Desktop Entry]\nType=Application\nName=Browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n' \
  "$T/bin/fake-browser" > "$XDG_DATA_HOME/applications/fake-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"
touch "$T/browser.log"

EMAIL=captain@example.com PASSWORD='harbor-pass-1'
"$build/tools/check/corvane-check" a=register email=$EMAIL password="$PASSWORD" >/dev/null ||
  { e2e_log "cannot create the test account"; cat "$T/service.out"; exit 1; }

LOCAL="$XDG_DATA_HOME/Corvane" SESSION="$XDG_CONFIG_HOME/Corvane/session.json"
launch() {  # launch NAME: starts a copy; its pid in $last_pid
  "$launcher" >"$T/$1.out" 2>&1 &
  last_pid=$!
  E2E_PIDS+=($last_pid)
}
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
signal() { printf '%s' "$1" > "$T/site/signal"; }
# Pixels of the refusal colour of the start page's status line in a window capture.
refusal_pixels() {
  import -window "$1" "$T/cap.png" 2>/dev/null
  convert "$T/cap.png" -fuzz 8% -fill black +opaque '#ff8a80' -fill white -opaque '#ff8a80' \
    -format '%[fx:floor(mean*w*h)]' info:
}
exited_within() {  # exited_within PID SECONDS STATUS
  local i
  for i in $(seq 1 $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; [ $? -eq "$3" ]; return; fi
    sleep 0.1
  done
  return 1
}
OFFICIAL_X=640 OFFICIAL_Y=423  # the official server button of the server choice, in window coordinates

# --- sign-in typed into the real page ----------------------------------------------------------------
launch first
w1=$(e2e_wait_window '^Corvane$' 30) || { fail "the launcher window appears"; cat "$T/first.out"; exit 1; }
check "window opens 1280x820 with a 480x360 minimum" bash -c \
  "xdotool getwindowgeometry $w1 | grep -q 'Geometry: 1280x820' && xprop -id $w1 WM_NORMAL_HINTS | grep -q 'minimum size: 480 by 360'"
sleep 2
e2e_shot "$shots/01-start-page.png"
xdotool windowactivate --sync "$w1"
xdotool type --delay 15 "$EMAIL"; xdotool key Tab; xdotool type --delay 15 'not-the-password'; xdotool key Return
refused() { [ "$(refusal_pixels "$w1")" -gt 100 ]; }
for i in $(seq 1 40); do refused && break; sleep 0.5; done
e2e_shot "$shots/02-wrong-password.png"
check "a wrong password shows the service's refusal" refused
check "a wrong password writes no session" test ! -e "$SESSION"
xdotool key ctrl+a; xdotool type --delay 15 "$PASSWORD"; xdotool key Return
for i in $(seq 1 50); do [ -s "$SESSION" ] && break; sleep 0.2; done
sleep 1
e2e_shot "$shots/03-server-choice.png"
check "the right password writes the session with a protected token" bash -c \
  "grep -q '\"email\":\"$EMAIL\"' '$SESSION' && grep -q '\"token\":\"Q1ZTU3Yx' '$SESSION'"

# --- the game, the tools and the title ---------------------------------------------------------------
click "$w1" $OFFICIAL_X $OFFICIAL_Y
check "the tools ran after the language global; the title shows the page title" \
  e2e_wait_title "$w1" '^Corvane — Harbor Watch \[tools en\]$' 20
sleep 1.5
e2e_shot "$shots/04-game-with-tools.png"

# --- attention ---------------------------------------------------------------------------------------
xmessage -geometry 300x100+1250+20 "another application" &
E2E_PIDS+=($!)
other=$(e2e_wait_window '^xmessage$' 10)
xdotool windowactivate --sync "$other"
signal "Storm warning"
e2e_wait_title "$w1" '^Corvane — ★ Storm warning$' 10 >/dev/null
check "a ★ title while another window is active sets the urgency hint" e2e_urgent "$w1"
e2e_shot "$shots/05-attention-elsewhere.png"
xdotool windowactivate --sync "$w1"
sleep 0.5
check "coming to the front clears the urgency hint" bash -c "! xprop -id $w1 WM_HINTS | grep -q 'urgency hint bit is set'"
signal "Calm again"
e2e_wait_title "$w1" '^Corvane — ★ Calm again$' 10 >/dev/null
sleep 0.3
check "a ★ title while the launcher is active leaves the hint unset" bash -c "! xprop -id $w1 WM_HINTS | grep -q 'urgency hint bit is set'"
xdotool windowminimize --sync "$w1"
signal "Pirates sighted"
sleep 1.5
check "a ★ title while the launcher is minimised sets the urgency hint" e2e_urgent "$w1"
rm -f "$T/site/signal"  # later game pages start without news
xdotool windowactivate --sync "$w1"
sleep 1.5  # restored from minimised: let the window settle before clicking into it

# --- navigation: outside pages stay out of the window ------------------------------------------------
title_before=$(e2e_title "$w1")
windows_before=$(xdotool search --onlyvisible --pid "$last_pid" 2>/dev/null | wc -l)
click "$w1" 170 404   # a link to an outside https site
sleep 2
check "an outside link opens in the browser" grep -q 'via=link' "$T/browser.log"
check "an outside link leaves the game page in the window" test "$(e2e_title "$w1")" = "$title_before"
click "$w1" 170 474   # target=_blank
sleep 2
click "$w1" 170 544   # window.open
sleep 2
check "a target=_blank link and window.open open no window" \
  test "$(xdotool search --onlyvisible --pid "$last_pid" 2>/dev/null | wc -l)" = "$windows_before"
check "the new-window addresses went to the browser" bash -c "grep -q 'via=blank' '$T/browser.log' && grep -q 'via=open' '$T/browser.log'"
e2e_shot "$shots/06-after-outside-links.png"
first_pid=$last_pid

# --- instance slots ----------------------------------------------------------------------------------
launch second
w2=$(e2e_wait_window '^Corvane #2$' 30)
check "a second copy gets the title Corvane #2" test -n "$w2"
check "a second copy gets the folder WebView-2" test -d "$LOCAL/WebView-2"
second_pid=$last_pid
kill -9 "$first_pid"
wait "$first_pid" 2>/dev/null
check "the browser started from the launcher is still running" pgrep -f "^sleep 300$"
check "the browser started by the killed copy does not hold its slot" flock -n "$LOCAL/instance-1.lock" true
launch third
check "after a SIGKILL the next copy gets slot 1 at once" e2e_wait_window '^Corvane$' 15
third_pid=$last_pid
sleep 3
e2e_shot "$shots/07-two-slots.png"
# Slot 1 stays with the third copy; a helper holds 2 to 16: the next copy shares slot 1 and its folder, and
# WebKit starts both without complaint, so the lock is the only guard.
kill "$second_pid" 2>/dev/null; wait "$second_pid" 2>/dev/null
python3 - "$LOCAL" <<'PY' &
import fcntl, os, sys, time
held = []
for n in range(2, 17):
    fd = os.open(os.path.join(sys.argv[1], "instance-%d.lock" % n), os.O_WRONLY | os.O_CREAT, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    held.append(fd)
open(os.path.join(sys.argv[1], "all-held"), "w").close()
time.sleep(300)
PY
holder=$!
E2E_PIDS+=($holder)
for i in $(seq 1 50); do [ -e "$LOCAL/all-held" ] && break; sleep 0.1; done
launch fallback
fallback_pid=$last_pid
# "Corvane", or "Corvane — " and a page title; never "Corvane #N".
slot_1_windows() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Corvane' 2>/dev/null); do
    [[ $(e2e_title "$id") =~ ^Corvane($|\ —\ ) ]] && echo "$id"
  done
}
two_in_slot_1() { [ "$(slot_1_windows | wc -l)" -ge 2 ]; }
for i in $(seq 1 100); do two_in_slot_1 && break; sleep 0.2; done
two_in_slot_1 || for id in $(xdotool search --onlyvisible --name Corvane); do e2e_log "window $id: $(e2e_title "$id")"; done
check "with all slots taken a copy falls back to slot 1, beside the copy that holds it" two_in_slot_1
sleep 3
e2e_shot "$shots/08-slot-1-fallback.png"
check "both copies on the one web-view folder keep running" bash -c "kill -0 $third_pid && kill -0 $fallback_pid"
kill "$third_pid" "$fallback_pid" "$holder" 2>/dev/null; wait "$third_pid" "$fallback_pid" "$holder" 2>/dev/null
rm -f "$LOCAL/all-held"

# --- restore from a saved session --------------------------------------------------------------------
token=$("$build/tools/check/corvane-check" a=login email=$EMAIL password="$PASSWORD" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
printf '{"email":"%s","token":"%s"}' "$EMAIL" "$token" > "$SESSION"
launch restore
w4=$(e2e_wait_window '^Corvane$' 30)
sleep 3
e2e_shot "$shots/09-restored-server-choice.png"
click "$w4" $OFFICIAL_X $OFFICIAL_Y
check "a saved session restores to the server choice and the game opens" \
  e2e_wait_title "$w4" '^Corvane — Harbor Watch \[tools en\]$' 20
e2e_shot "$shots/10-restored-game.png"
restore_pid=$last_pid
xdotool windowactivate --sync "$w4"; xdotool key alt+F4
check "closing the window ends the launcher with status 0" exited_within "$restore_pid" 5 0

# --- closing with a request in flight ----------------------------------------------------------------
rm -f "$SESSION"
touch "$T/delay"
launch inflight
w5=$(e2e_wait_window '^Corvane$' 30)
sleep 2
xdotool windowactivate --sync "$w5"
xdotool type --delay 15 "$EMAIL"; xdotool key Tab; xdotool type --delay 15 "$PASSWORD"; xdotool key Return
sleep 1.5
e2e_shot "$shots/11-request-in-flight.png"
xdotool key alt+F4
check "closing while a request is in flight exits at once with status 0" exited_within "$last_pid" 3 0
rm -f "$T/delay"

if [ "$failures" -ne 0 ]; then
  e2e_log "launcher output:"; tail -n 20 "$T"/*.out >&2
fi
e2e_log "screenshots in $shots"
rm -rf "$T"
[ "$failures" -eq 0 ]
