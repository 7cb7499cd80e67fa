# A write lock held on the SQLite file while workers wait on it with every database connection and a
# restore is queued: the network thread still answers a malformed POST at once.
. tests/server/hostile_row.sh
row_site "io_threads = 1" "workers = 3" "db_connections = 3" "db_timeout_seconds = 8" "rate_address_attempts = 0" "rate_address_requests = 0"
row_start
python3 - "$SITE/service.db" "$CV_WORK/locked" "$CV_WORK/release" >"$CV_WORK/locker.log" 2>&1 <<'PY' &
import os, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)
db.execute("BEGIN IMMEDIATE")
open(sys.argv[2], "w").close()
end = time.time() + 60
while not os.path.exists(sys.argv[3]) and time.time() < end:
    time.sleep(0.05)
db.execute("ROLLBACK")
PY
locker=$!
cv_row_cleanup_hooks+=("touch '$CV_WORK/release'; kill $locker 2>/dev/null")
wait_for 60 test -e "$CV_WORK/locked" || fail "the lock holder did not start"
[ -e "$CV_WORK/locked" ] || fail "the lock was not taken"

# Three registrations take the three connections and wait on the lock; a restore comes after them.
pids=()
for i in 1 2 3; do
  row_check a=register email="held$i@example.com" password=secret1 want=full >"$CV_WORK/reg$i.out" 2>&1 &
  pids+=($!)
done
# SQLite's busy handler sleeps between tries: three threads asleep there hold the three connections.
waiting_on_lock() { grep -l nanosleep /proc/"$CV_PID"/task/*/wchan 2>/dev/null | wc -l; }
# Hashing first: three Argon2id runs on a busy machine can take seconds.
for _ in $(seq 600); do [ "$(waiting_on_lock)" -ge 3 ] && break; sleep 0.05; done
[ "$(waiting_on_lock)" -ge 3 ] || fail "the registrations never waited on the lock"
row_check a=session token=whatever want=full >"$CV_WORK/restore.out" 2>&1 &
pids+=($!)
# The restore is in when the service holds four client connections.
for _ in $(seq 200); do
  [ "$(ss -Htn state established "( sport = :$PORT )" | wc -l)" -ge 4 ] && break
  sleep 0.05
done

took=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' --cacert "$SITE/ca.pem" -X POST \
  -H 'Content-Type: application/json' --data 'not an envelope' "https://127.0.0.1:$PORT/v2/api")
touch "$CV_WORK/release"
for p in "${pids[@]}"; do wait "$p" || true; done
read -r status seconds <<<"$took"
[ "$status" = 400 ] || fail "malformed POST got $status"
ms=$(python3 -c "print(round($seconds*1000))")
# Queued behind the workers it would wait out their 8 s database deadline; a TLS handshake on a busy machine
# takes a good part of a second, so the bound sits between the two.
[ "$ms" -lt 2000 ] || fail "malformed POST took $ms ms while the database was locked"
grep -q '"code":"ok"' "$CV_WORK/reg1.out" "$CV_WORK/reg2.out" "$CV_WORK/reg3.out" ||
  fail "no registration went through after the lock: $(cat "$CV_WORK"/reg*.out)"
grep -q 'bad_session' "$CV_WORK/restore.out" || fail "restore: $(cat "$CV_WORK/restore.out")"
echo "malformed POST answered 400 in $ms ms with the write lock held and every connection out"
