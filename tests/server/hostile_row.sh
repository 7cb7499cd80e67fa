# Shared by the hostile rows: the service's helpers plus a site in $CV_WORK and cleanup of what a row
# started. Sourced, not run.
set -euo pipefail
. tests/server/lib.sh
CV_PID=
cv_row_cleanup_hooks=()
cv_row_cleanup() {
  local hook
  for hook in "${cv_row_cleanup_hooks[@]}"; do eval "$hook" || true; done
  cv_stop
  cv_pg_stop
}
trap cv_row_cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# row_site [extra "name = value" lines...]: keys, certificate, settings on SQLite in $CV_WORK/site; sets
# SITE and PORT. Start it with row_start.
row_site() {
  SITE=$CV_WORK/site
  cv_site "$SITE" "$CV_BIN"
  PORT=$(cv_free_port)
  cv_conf "$SITE" "$PORT" "sqlite:$SITE/service.db" "$@"
}
row_start() { cv_start "$SITE" "$CV_BIN"; }
row_check() { cv_check "$SITE" "$CV_BIN" "$PORT" "$@"; }

# Milliseconds since some fixed point, for durations a row reports.
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# wait_for SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; fails after SECONDS.
wait_for() {
  local limit=$(( $(now_ms) + $1 * 1000 ))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$limit" ] || return 1
    sleep 0.05
  done
}

# cpu_ticks PID: user + system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# cpu_percent PID SECONDS: the share of one core a process used over the next SECONDS (a measurement
# window, not a wait for anything).
cpu_percent() {
  local pid=$1 seconds=$2 t0 t1 c0 c1
  c0=$(cpu_ticks "$pid") t0=$(now_ms)
  sleep "$seconds"
  c1=$(cpu_ticks "$pid") t1=$(now_ms)
  echo $(( (c1 - c0) * 1000 * 100 / $(getconf CLK_TCK) / (t1 - t0) ))
}

# row_flood NAME [idle_flood.py arguments...]: idle connections to $PORT in the background, stopped when
# the row ends; waits until the first batch is open. Its progress goes to $CV_WORK/NAME.out, its counts to
# $CV_WORK/NAME.report once stopped (row_flood_stop NAME).
row_flood() {
  local name=$1
  shift
  python3 tests/server/idle_flood.py --port "$PORT" --report "$CV_WORK/$name.report" "$@" \
    >"$CV_WORK/$name.out" 2>&1 &
  eval "CV_FLOOD_$name=$!"
  cv_row_cleanup_hooks+=("row_flood_stop $name")
  wait_for 60 grep -q '^ready' "$CV_WORK/$name.out" || fail "the flood $name did not start: $(cat "$CV_WORK/$name.out")"
}
row_flood_stop() {
  local var=CV_FLOOD_$1
  [ -n "${!var:-}" ] || return 0
  kill -TERM "${!var}" 2>/dev/null || true
  wait "${!var}" 2>/dev/null || true
  eval "$var="
}
# flood_opened NAME: connections the flood has opened so far.
flood_opened() { tail -1 "$CV_WORK/$1.out" | awk '$1 == "opened" { print $2; exit } { print 0 }'; }

# running PID: the process exists and has not exited (an exited child not yet waited for is a zombie).
running() { [ -r "/proc/$1/stat" ] && [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]; }

# row_sqlite_lock: holds the write lock of the service's SQLite file from another process until the row
# ends (or row_sqlite_unlock), as a stuck writer would.
row_sqlite_lock() {
  python3 -c '
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(600)
' "$SITE/service.db" >"$CV_WORK/lock.out" 2>&1 &
  CV_LOCK_PID=$!
  cv_row_cleanup_hooks+=("row_sqlite_unlock")
  wait_for 30 grep -q '^locked' "$CV_WORK/lock.out" || fail "could not take the SQLite lock: $(cat "$CV_WORK/lock.out")"
}
row_sqlite_unlock() {
  [ -n "${CV_LOCK_PID:-}" ] || return 0
  kill -TERM "$CV_LOCK_PID" 2>/dev/null || true
  wait "$CV_LOCK_PID" 2>/dev/null || true
  CV_LOCK_PID=
}
