#!/usr/bin/env bash
# The database's primary lost under load: a primary and a synchronous streaming standby on loopback, two
# service nodes behind HAProxy on the multi-host URI, a load of registrations and sign-ins. The primary is
# killed outright and the standby promoted, as a failover manager would: every registration the load saw
# confirmed is there and signs in, the nodes serve again by themselves (none restarted), and in between a
# client sees a 503 or "Cannot reach the server", never a wrong answer. Then the old primary is rebuilt as the
# new standby and the nodes keep to the primary. Every wait is bounded; everything is stopped at the end.
set -euo pipefail
cd "$CORVANE_ROOT"
. tests/server/lib.sh

CV_BIN=$(cv_service_build corvane-service corvane-keygen corvane-check corvane-service-load)

work=$(mktemp -d /tmp/corvane-failover.XXXXXX)
chmod 755 "$work"
CV_HAPROXY_PID= node_pid=() standby_dir=
declare -A answer_pid
cleanup() {
  set +e
  [ -n "${CV_HAPROXY_PID:-}" ] && kill "$CV_HAPROXY_PID" 2>/dev/null
  for p in "${node_pid[@]:-}"; do [ -n "$p" ] && kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
  cv_pg_stop
  for d in "$standby_dir" "${old_dir:-}"; do
    [ -n "$d" ] && [ -f "$d/postmaster.pid" ] && cv_as_postgres "$CV_PG_BIN/pg_ctl" -D "$d" -m immediate -w stop >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for n in a b; do tail -5 "$site/$n/service.err" 2>/dev/null; done
  tail -5 "$work/standby/server.log" 2>/dev/null
  exit 1
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
sql() {  # sql PORT STATEMENT: one value
  cv_as_postgres "$CV_PG_BIN/psql" -h 127.0.0.1 -p "$1" -U postgres -d corvane_failover -qAt -c "$2"
}
# pg_start DIR PORT: a cluster already in DIR/data started on PORT (the test settings of cv_pg_start).
pg_start() {
  cv_as_postgres "$CV_PG_BIN/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $2 -k $1 -c fsync=off -c cluster_name=$(basename "$1")" start >/dev/null ||
    { cat "$1/server.log"; return 1; }
}
# standby_of DIR PRIMARY_PORT PORT: a streaming copy of the server on PRIMARY_PORT, started on PORT.
standby_of() {
  mkdir -p "$1"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$1"
  cv_as_postgres "$CV_PG_BIN/pg_basebackup" -h 127.0.0.1 -p "$2" -U postgres -D "$1/data" -R -X stream \
    -c fast --no-sync >"$1/basebackup.log" 2>&1 || { cat "$1/basebackup.log"; return 1; }
  pg_start "$1" "$3"
}
# until_true SECONDS COMMAND...: runs COMMAND every 0.1 s until it passes; prints the ms it took.
until_true() {
  local t0 bound=$1
  shift
  t0=$(now_ms)
  while [ $(( $(now_ms) - t0 )) -lt $(( bound * 1000 )) ]; do
    "$@" && { echo $(( $(now_ms) - t0 )); return 0; }
    sleep 0.1
  done
  return 1
}

echo "--- primary and synchronous standby"
cv_pg_start "$work/primary"
primary_port=$CV_PG_PORT
cv_pg_createdb corvane_failover >/dev/null
standby_port=$(cv_free_port)
standby_dir=$work/standby/data
standby_of "$work/standby" "$primary_port" "$standby_port"
sql "$primary_port" "ALTER SYSTEM SET synchronous_standby_names = 'standby'" >/dev/null
sql "$primary_port" "ALTER SYSTEM SET synchronous_commit = on" >/dev/null
sql "$primary_port" "SELECT pg_reload_conf()" >/dev/null
is_sync() { [ "$(sql "$primary_port" "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'standby'")" = sync ]; }
until_true 30 is_sync >/dev/null || fail "the standby never became synchronous"

db="postgresql://postgres@127.0.0.1:$primary_port,127.0.0.1:$standby_port/corvane_failover?target_session_attrs=read-write"
site=$work/site
cv_site "$site" "$CV_BIN"
front=$(cv_free_ports 3)
port_a=$(cv_free_port)
port_b=$(cv_free_port)
no_limits=("rate_address_attempts = 0" "rate_address_requests = 0" "rate_account_failures = 0")
cv_node "$site" a "$port_a" "$db" "${no_limits[@]}"
cv_node "$site" b "$port_b" "$db" "${no_limits[@]}"
node_pid[0]=$(cv_node_start "$site" a)
node_pid[1]=$(cv_node_start "$site" b)
# The intervals of server/haproxy.cfg.example: a down node is checked every quarter second.
CV_HAPROXY_CHECKS="inter 1s fastinter 250ms downinter 250ms fall 2 rise 2" cv_haproxy "$site" "$front" "$port_a" "$port_b"

check() {  # check VIA member=value...: corvane-check through the front (all), or pinned to node a or b
  local via=$1 port
  shift
  case $via in all) port=$front ;; a) port=$((front + 1)) ;; b) port=$((front + 2)) ;; esac
  "$CV_BIN/tools/check/corvane-check" --url "https://127.0.0.1:$port" --agreement-key "$CV_AK" \
    --verify-key "$CV_VK" --ca-file "$site/ca.pem" "$@" 2>&1 || true
}
serial=0
registers() {  # registers VIA: a fresh account registers through VIA
  serial=$((serial + 1))
  grep -q '"code":"ok"' <<<"$(check "$1" a=register email="probe$serial.$1@example.com" password=secret1 want=full)"
}
both_register() { registers a && registers b; }
until_true 30 both_register >/dev/null || fail "the nodes do not serve before the failover"

echo "--- the primary killed under load, the standby promoted"
load=("$CV_BIN/bench/service_load/corvane-service-load" --url "https://127.0.0.1:$front" --agreement-key "$CV_AK"
      --verify-key "$CV_VK" --ca-file "$site/ca.pem" --mix all --threads 4 --accounts 4)
"${load[@]}" --seconds 20 --record "$site/confirmed.txt" --timeline "$site/load.timeline" >"$site/load.out" 2>&1 &
load_pid=$!
# Some registrations confirmed before the primary goes (each is an Argon2 hash: seconds on a busy machine).
enough() { [ -f "$site/confirmed.txt" ] && [ "$(wc -l <"$site/confirmed.txt")" -ge 8 ]; }
until_true 60 enough >/dev/null || fail "too few registrations confirmed under load: $(cat "$site/load.out")"
# The whole server at once, as when its machine is lost: the postmaster and every backend.
postmaster=$(head -1 "$work/primary/data/postmaster.pid")
kill -9 "$postmaster" $(pgrep -P "$postmaster") 2>/dev/null || true
killed=$(now_ms)
# A failover manager promotes once it has seen the primary gone; here, once both nodes say so.
nodes_down() {
  ! curl -sf "http://127.0.0.1:$port_a/health" >/dev/null && ! curl -sf "http://127.0.0.1:$port_b/health" >/dev/null
}
until_true 15 nodes_down >/dev/null || fail "the nodes still report healthy without a primary"
r=$(check all a=session token=x want=full)
grep -qE "Server error \(503\)|Cannot reach the server" <<<"$r" || fail "without a primary: $r"
# From here each node is asked through its own HAProxy port, every 0.1 s, for a restore (one read of the
# database, no hashing): the first answer is when that node serves again.
for n in a b; do
  answers() { grep -q '"code":"bad_session"' <<<"$(check "$1" a=session token=x want=full)"; }
  (until_true 60 answers "$n" >"$site/answer.$n" || echo none >"$site/answer.$n") &
  answer_pid[$n]=$!
done
promoting=$(now_ms)
before_promotion=$(wc -l <"$site/confirmed.txt")
cv_as_postgres "$CV_PG_BIN/pg_ctl" -D "$standby_dir" -w -t 60 promote >/dev/null || fail "promotion failed"
promote_ms=$(( $(now_ms) - promoting ))
node_health() { curl -sf "http://127.0.0.1:$1/health" >/dev/null; }
both_healthy() { node_health "$port_a" && node_health "$port_b"; }
# Bounds far above the work; the figures are reported against the 5 s the product promises.
until_true 60 both_healthy >/dev/null || fail "the nodes never found the new primary"
healthy_ms=$(( $(now_ms) - promoting ))
wait "${answer_pid[a]}" "${answer_pid[b]}"
answer_a=$(cat "$site/answer.a") answer_b=$(cat "$site/answer.b")
[ "$answer_a" != none ] && [ "$answer_b" != none ] || fail "a node never answered after the promotion"
until_true 60 both_register >/dev/null || fail "the nodes take no registration after the promotion"
wait $load_pid || fail "load through the failover: $(cat "$site/load.out")"
cat "$site/load.out"
for i in 0 1; do kill -0 "${node_pid[$i]}" 2>/dev/null || fail "node $i exited during the failover"; done

# Every answer the load got is a right one or an outage's: a 503 (the node, or HAProxy with no node up) or
# no connection at all.
wrong=$(awk '/^  / { key = $0; sub(/ +[0-9]+$/, "", key); sub(/^ +/, "", key)
                    if (key !~ /^(register|login|session|logout) ok$/ && key !~ /Server error \(503\)|Cannot reach the server/) print key }' \
  "$site/load.out")
[ -z "$wrong" ] || fail "wrong answers during the failover: $wrong"
grep -qE "Server error \(503\)|Cannot reach the server" "$site/load.out" || fail "the load saw no outage at all"
confirmed=$(wc -l <"$site/confirmed.txt")
"${load[@]}" --verify "$site/confirmed.txt" || fail "a confirmed registration is lost after the failover"
failed=$(awk '{f += $3; n += $2} END {print f " of " n}' "$site/load.timeline")

echo "--- the old primary rebuilt as the new standby"
old_dir=$work/primary/data
rm -rf "$work/primary"
standby_of "$work/primary" "$standby_port" "$primary_port"
[ "$(sql "$primary_port" "SELECT pg_is_in_recovery()")" = t ] || fail "the rebuilt server is not a standby"
# The multi-host URI still lists it first: new connections pass it by for the primary.
kill -TERM "${node_pid[0]}"; wait "${node_pid[0]}" 2>/dev/null || true
node_pid[0]=$(cv_node_start "$site" a)
wait_a() { registers a; }
until_true 30 wait_a >/dev/null || fail "a node started after the rebuild does not write: $(check a a=register email=late@example.com password=secret1 want=full)"

echo "registrations confirmed under load: $confirmed ($(( confirmed - before_promotion )) after the promotion), lost: 0; $failed exchanges failed, the primary killed $(( promoting - killed )) ms before the promotion"
echo "after the promotion (from the call of pg_ctl promote): promoted in $promote_ms ms; both nodes healthy in $healthy_ms ms; first answers through HAProxy: node a $answer_a ms, node b $answer_b ms (goal: within 5000 ms); no node restarted"
echo "failover suite passed"
