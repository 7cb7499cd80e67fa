#!/usr/bin/env bash
# A stuck database (another process holds SQLite's write lock): requests waiting for a worker get 503 at
# their deadline instead of waiting out the storage, and SIGTERM still stops the service within its stop
# grace while a worker is stuck in the database. The grace is 5 s here rather than the default 30 s, so
# the worker is still stuck when it runs out whatever SQLite's busy timeout is.
. tests/server/hostile_row.sh

deadline=2
grace=5
row_site "workers = 1" "request_deadline_seconds = $deadline" "stop_grace_seconds = $grace" \
  "rate_address_attempts = 0" "rate_address_requests = 0"
row_start
row_sqlite_lock

# Registrations write: the first one blocks a worker in the database, the others queue behind it.
n=6
pids=()
for i in $(seq 1 $n); do
  (
    t0=$(now_ms)
    r=$(row_check a=register email="user$i@example.com" password=secret1 want=full 2>&1) || true
    echo "$(( $(now_ms) - t0 )) $r" >"$CV_WORK/reg$i"
  ) &
  pids+=($!)
done
wait "${pids[@]}"
slowest=0
for i in $(seq 1 $n); do
  read -r took r <"$CV_WORK/reg$i"
  grep -qF "(503)" <<<"$r" || fail "registration $i: expected a 503, got ($took ms): $r"
  [ "$took" -gt "$slowest" ] && slowest=$took
done
wait_for 60 eval '[ "$(grep -c " register deadline 503 " "$SITE/access.log")" -ge $((n - 1)) ]' ||
  fail "expected deadline lines in the access log: $(cat "$SITE/access.log")"
# The deadline is the service's: timed by its own log, not by six checks starting at once on a busy machine.
served=$(grep " register deadline 503 " "$SITE/access.log" | awk '{ sub(/ms$/, "", $NF); if ($NF > m) m = $NF } END { printf "%d", m }')
[ "$served" -lt $(( deadline * 1000 + 2000 )) ] ||
  fail "the slowest 503 took the service $served ms with a $deadline s deadline"

# The lock is still held: SIGTERM must not wait on the database beyond the stop grace.
t0=$(now_ms)
kill -TERM "$CV_PID"
wait_for 40 eval '! running "$CV_PID"' || fail "still running $(( ($(now_ms) - t0) / 1000 )) s after SIGTERM"
stopped=$(( $(now_ms) - t0 ))
status=0
wait "$CV_PID" || status=$?
CV_PID=
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM: $(tail -5 "$SITE/service.err")"
[ "$stopped" -lt $(( grace * 1000 + 2000 )) ] || fail "SIGTERM took $stopped ms with a $grace s grace"
grep -q "stopped" "$SITE/service.err" || fail "no stop line: $(tail -5 "$SITE/service.err")"
abandoned=$(grep -o "[0-9]* request(s) still running on a worker" "$SITE/service.err" | cut -d' ' -f1 || true)
echo "$n registrations behind a locked database: all 503, slowest $slowest ms at the client and $served ms in the service (deadline $deadline s); SIGTERM with a worker in the database: exit 0 after $stopped ms (grace $grace s, ${abandoned:-0} abandoned on a worker)"
