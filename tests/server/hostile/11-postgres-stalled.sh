# PostgreSQL stops answering (every process of the cluster stopped) for longer than the database timeout:
# the health check turns 503 within two probe periods (2 s), restores get 503 within the timeout, the
# service holds no socket open waiting, and once PostgreSQL runs again the service serves again by itself.
. tests/server/hostile_row.sh
cv_pg_start "$CV_WORK/pg"
db=$(cv_pg_createdb corvane_stall)
SITE=$CV_WORK/site
cv_site "$SITE" "$CV_BIN"
PORT=$(cv_free_port)
cv_conf "$SITE" "$PORT" "$db" "db_timeout_seconds = 2" "rate_address_attempts = 0" "rate_address_requests = 0"
row_start
r=$(row_check a=register email=stall@example.com password=secret1 want=full)
token=$(sed -n 's/.*"token":"\([^"]*\)".*/\1/p' <<<"$r")
[ -n "$token" ] || fail "register: $r"

# The whole cluster: the postmaster and every process it started (backends come and go).
postmaster=$(head -1 "$CV_WORK/pg/data/postmaster.pid")
pg_signal() { kill "-$1" "$postmaster" $(pgrep -P "$postmaster") 2>/dev/null || true; }
cv_row_cleanup_hooks+=("pg_signal CONT")
health() { curl -sk -o /dev/null -w '%{http_code}' --max-time 5 "https://127.0.0.1:$PORT/health" || true; }
[ "$(health)" = 200 ] || fail "health before the stall: $(health)"
pg_signal STOP
th=$(now_ms)
for _ in $(seq 100); do [ "$(health)" = 503 ] && break; sleep 0.05; done
health_ms=$(( $(now_ms) - th ))
[ "$(health)" = 503 ] || fail "health still $(health) with PostgreSQL stalled"
[ "$health_ms" -lt 4000 ] || fail "health took $health_ms ms to turn 503 (two probe periods are 2 s)"

t0=$(now_ms)
pids=()
for i in 1 2 3 4 5; do
  row_check a=session token="$token" want=full >"$CV_WORK/stalled$i.out" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
took=$(( $(now_ms) - t0 ))
for i in 1 2 3 4 5; do
  grep -q "Server error (503)" "$CV_WORK/stalled$i.out" || fail "restore $i while stalled: $(cat "$CV_WORK/stalled$i.out")"
done
# The timeout is 2 s per wait; a restore meets at most a connection wait and a statement.
[ "$took" -lt 8000 ] || fail "five restores took $took ms to be refused"
waiting=$(ss -Htn state close-wait "( sport = :$PORT )" | wc -l)
[ "$waiting" -eq 0 ] || fail "$waiting client sockets left waiting"

pg_signal CONT
t1=$(now_ms)
ok=
for _ in $(seq 60); do
  r=$(row_check a=session token="$token" want=full 2>&1 || true)
  if grep -q '"code":"ok"' <<<"$r"; then ok=1; break; fi
  sleep 0.2
done
[ -n "$ok" ] || fail "no recovery after PostgreSQL resumed: $r"
back=$(( $(now_ms) - t1 ))
wait_for 60 eval '[ "$(health)" = 200 ]' || true
[ "$(health)" = 200 ] || fail "health still $(health) after PostgreSQL resumed"

# Stalled again with restores in flight: SIGTERM still ends the service well within its 30 s.
pg_signal STOP
for i in 1 2 3; do row_check a=session token="$token" want=full >/dev/null 2>&1 & done
# In flight: workers waiting on the database, in poll() on their connection (or dialing it). Kernels name
# that wait poll_schedule_timeout or, where it is inlined, do_sys_poll; the service's own loop waits in epoll.
in_flight() { grep -lE '^(poll_schedule_timeout|do_sys_poll)' /proc/"$CV_PID"/task/*/wchan 2>/dev/null | wc -l; }
wait_for 60 eval '[ "$(in_flight)" -ge 1 ]' || true
[ "$(in_flight)" -ge 1 ] || fail "no restore reached the database: $(cat /proc/"$CV_PID"/task/*/wchan | tr '\0' ' ')"
t2=$(now_ms)
kill -TERM "$CV_PID"
for _ in $(seq 400); do kill -0 "$CV_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$CV_PID" 2>/dev/null && fail "still running 40 s after SIGTERM"
stop=$(( $(now_ms) - t2 ))
wait "$CV_PID" 2>/dev/null || true
CV_PID=
[ "$stop" -lt 30000 ] || fail "SIGTERM took $stop ms"
pg_signal CONT
wait
echo "stalled: health 503 after $health_ms ms; 5 restores refused with 503 in $took ms; served again $back ms after PostgreSQL resumed;" \
  "SIGTERM with restores in flight: exit in $stop ms"
