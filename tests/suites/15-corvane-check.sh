#!/usr/bin/env bash
# corvane-check end to end: the program against the loopback test service (corvane-test-peer), checking
# the exit status and output of a reply, a failure in both languages, a bad key text and usage errors.
# CORVANE_CHECK_BUILD points at an existing build tree instead of build/dev. CORVANE_CHECK_COMMAND runs
# another corvane-check with the same table (the wine suite: wine and the Windows build's .exe); the test
# service is always the Linux build's.
set -euo pipefail
cd "$CORVANE_ROOT"
bin=${CORVANE_CHECK_BUILD:-}
if [ -z "$bin" ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev --target corvane-check corvane-test-peer
  bin=$CORVANE_ROOT/build/dev
fi
read -r -a check <<<"${CORVANE_CHECK_COMMAND:-$bin/tools/check/corvane-check}"
work=$(mktemp -d /tmp/corvane-check-suite.XXXXXX)
peer_pid=
cleanup() {
  if [ -n "$peer_pid" ]; then kill -TERM "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# start_peer [peer options]: runs a fresh test service and reads its settings.
start_peer() {
  cleanup_peer
  "$bin/tests/peer/corvane-test-peer" "$@" >"$work/peer.txt" &
  peer_pid=$!
  for _ in $(seq 600); do [ "$(wc -l <"$work/peer.txt")" -ge 4 ] && break; sleep 0.1; done
  url=$(awk '$1=="url"{print $2}' "$work/peer.txt")
  ak=$(awk '$1=="agreement-key"{print $2}' "$work/peer.txt")
  vk=$(awk '$1=="verify-key"{print $2}' "$work/peer.txt")
  ca=$(awk '$1=="ca-file"{print $2}' "$work/peer.txt")
  [ -n "$ca" ] || fail "test service did not start"
}
cleanup_peer() {
  if [ -n "$peer_pid" ]; then kill -TERM "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
  peer_pid=
}
# run EXPECTED_STATUS ARGS...: runs corvane-check (with the variables in run_env), leaves its output in
# $out and $err.
run_env=()
run() {
  local want=$1; shift
  set +e
  out=$(env "${run_env[@]}" "${check[@]}" "$@" 2>"$work/err"); status=$?
  set -e
  err=$(cat "$work/err")
  [ "$status" -eq "$want" ] || fail "corvane-check $*: status $status, wanted $want; out: $out; err: $err"
}
peer_args() { echo --url "$url" --agreement-key "$ak" --verify-key "$vk" --ca-file "$ca"; }

start_peer
# shellcheck disable=SC2046
run 0 $(peer_args) a=session token=T want=full
[[ "$out" == *'"code":"ok"'* && "$out" == *'"token":"test-token"'* ]] || fail "reply: $out"
echo "reply: $out"
# A member read from standard input (a password kept out of the process list).
# shellcheck disable=SC2046
run 0 $(peer_args) a=- token=T want=full <<<"session"
[[ "$out" == *'"msg":"ok: session"'* ]] || fail "member from standard input: $out"
# shellcheck disable=SC2046
run 2 $(peer_args) a=- token=- <<<"session"
[[ "$err" == *"only one member"* ]] || fail "two members from standard input: $err"
# shellcheck disable=SC2046
run 2 $(peer_args) a=session token=- </dev/null
[[ "$err" == *"no line on standard input for token"* ]] || fail "empty standard input: $err"

# shellcheck disable=SC2046
# Someone else's key: the base point, a valid key whose secret is 1.
run 1 $(peer_args) --verify-key WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY= a=logout token=T
[ "$out" = "Server verification failed (the response may have been tampered with)." ] || fail "wrong key: $out"
# shellcheck disable=SC2046
run 1 $(peer_args) --verify-key "${vk%=}" a=logout token=T
[ "$out" = "內部金鑰格式錯誤" ] || fail "bad key text: $out"
if [ -z "${CORVANE_CHECK_SYSTEM_STORE_UNCHECKED:-}" ]; then
  run 1 --url "$url" --agreement-key "$ak" --verify-key "$vk" a=logout token=T
  [ "$out" = "Cannot reach the server. Please check your internet connection and try again." ] || fail "no CA: $out"
else
  echo "skipped: the system trust store refusing the test CA ($CORVANE_CHECK_SYSTEM_STORE_UNCHECKED)"
fi
run 1 --url "$url" --agreement-key "$ak" --verify-key "$vk" --ca-file /etc/ssl/certs/ca-certificates.crt \
  a=logout token=T
[ "$out" = "Cannot reach the server. Please check your internet connection and try again." ] || fail "other CA: $out"

# Every action in both languages reaches the service and comes back.
for action in login register session logout; do
  for lang in en zh; do
    # shellcheck disable=SC2046
    run 0 $(peer_args) --lang $lang a=$action email=a@example.com password=harbor-pass token=T
    [[ "$out" == *"\"msg\":\"ok: $action\""* ]] || fail "$action in $lang: $out"
  done
done

start_peer --status 429
# shellcheck disable=SC2046
run 1 $(peer_args) --lang en a=login email=a@example.com password=harbor-pass
[ "$out" = "Too many attempts. Please try again in a minute." ] || fail "429 en: $out"
# shellcheck disable=SC2046
run 1 $(peer_args) --lang zh a=login email=a@example.com password=harbor-pass
[ "$out" = "嘗試次數過多，請一分鐘後再試。" ] || fail "429 zh: $out"

start_peer --status 503
# shellcheck disable=SC2046
run 1 $(peer_args) --lang zh a=logout token=T
[ "$out" = "伺服器錯誤 (503)" ] || fail "503 zh: $out"
run_env=(LANGUAGE= LC_ALL=zh_TW.UTF-8)
# shellcheck disable=SC2046
run 1 $(peer_args) a=logout token=T
[ "$out" = "伺服器錯誤 (503)" ] || fail "503 from the locale: $out"
run_env=(LANGUAGE= LC_ALL=de_DE.UTF-8)
# shellcheck disable=SC2046
run 1 $(peer_args) a=logout token=T
[ "$out" = "Server error (503)" ] || fail "503 en: $out"
if [ -z "${CORVANE_CHECK_COMMAND:-}" ]; then
  # The launcher's own rule: LANGUAGE's first entry comes before LC_ALL.
  run_env=(LANGUAGE=zh_TW:en LC_ALL=de_DE.UTF-8)
  # shellcheck disable=SC2046
  run 1 $(peer_args) a=logout token=T
  [ "$out" = "伺服器錯誤 (503)" ] || fail "503 from LANGUAGE: $out"
fi
run_env=()

start_peer --skew-ms 960000
# shellcheck disable=SC2046
run 1 $(peer_args) a=session token=T want=full
[ "$out" = "Your PC clock is too far off from the server. Please correct your system time." ] || fail "clock: $out"

run 2 --bogus x a=session
[[ "$err" == *usage:* && -z "$out" ]] || fail "usage error: $err"
run 2 --lang fr a=session
run 2 --url "$url"
run 2 "$url"
# Arguments arrive as text (UTF-16 on Windows) and come back as the same UTF-8 bytes.
run 2 "港口★"
[[ "$err" == *"got '港口★'"* ]] || fail "non-ASCII argument: $err"
run 2 --url "http://127.0.0.1:1" a=session
echo "corvane-check: all cases passed"
