#!/usr/bin/env bash
# Load benchmark of the reference service on SQLite: exchanges per second through the launcher's client,
# and the service's CPU time per "session" exchange against the floor measured in this same run (one
# server-side TLS handshake + the envelope work + one storage lookup). Never fails on a figure.
#
#   bench/service_load/run.sh            release build in build/release, 15 s of load per mix
#   CORVANE_BENCH_BIN=DIR                use an existing build tree instead
#   CORVANE_BENCH_SECONDS=N              seconds per mix
#   CORVANE_BENCH_PROFILE=1              also profile the service with perf during the session mix
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. tests/server/lib.sh

bin=${CORVANE_BENCH_BIN:-}
if [ -z "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target corvane-service corvane-keygen corvane-service-load corvane-service-floor
  bin=$root/build/release
fi
secs=${CORVANE_BENCH_SECONDS:-15}

work=$(mktemp -d /tmp/corvane-service-bench.XXXXXX)
chmod 755 "$work"  # PostgreSQL runs as its own user
CV_PID=
trap 'set +e; cv_stop; [ -n "${nginx_pid:-}" ] && kill "$nginx_pid"; rm -rf "$work"' EXIT
cv_site "$work" "$bin"
port=$(cv_free_port)
cv_conf "$work" "$port" "sqlite:$work/service.db" "rate_address_attempts = 0" "rate_address_requests = 0"
cv_start "$work" "$bin"

floor=$("$bin/bench/service_load/corvane-service-floor" --cert "$work/tls.pem" --key "$work/tls.key" \
  --agreement-key-file "$work/keys/agreement.key" --signing-key-file "$work/keys/signing.key" \
  --database "sqlite:$work/service.db")
echo "$floor" | grep -v FLOOR_US
floor_us=$(sed -n 's/^FLOOR_US=//p' <<<"$floor")

client=("$bin/bench/service_load/corvane-service-load" --url "https://127.0.0.1:$port" --agreement-key "$CV_AK"
        --verify-key "$CV_VK" --ca-file "$work/ca.pem")
load=("${client[@]}" --service-pid "$CV_PID" --floor-us "$floor_us")
# profile_run NAME PIDS SECONDS LOAD...: runs the load (its output in $work/NAME.load) and records PIDS
# with perf for SECONDS from the moment its accounts exist (their registrations are Argon2id work).
profile_run() {
  local name=$1 pids=$2 seconds=$3
  shift 3
  rm -f "$work/$name.ready"
  "$@" --ready-file "$work/$name.ready" >"$work/$name.load" &
  local lp=$!
  while [ ! -e "$work/$name.ready" ] && kill -0 $lp 2>/dev/null; do sleep 0.1; done
  perf record -F 999 -g -o "$work/$name.perf" -p "$pids" -- sleep "$seconds" >/dev/null 2>&1 || true
  wait $lp
}
by_library() {  # by_library NAME LABEL
  echo "--- where $2's CPU went (perf, by library)"
  perf report -i "$work/$1.perf" --no-children --sort dso --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -12 || true
}
profiling() { [ "${CORVANE_BENCH_PROFILE:-0}" = 1 ] && command -v perf >/dev/null; }
threads=$(( $(nproc) * 4 ))
echo "--- session restores (the launcher's start-up exchange)"
session=("${load[@]}" --driver lean --mix session --threads "$threads" --seconds "$secs" --accounts 32)
if profiling; then
  profile_run session "$CV_PID" $((secs - 1)) "${session[@]}"
  cat "$work/session.load"
  by_library session "the service"
  echo "--- top functions"
  perf report -i "$work/session.perf" --no-children --sort sym --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25 || true
else
  "${session[@]}"
fi
# The anchor: nginx answering every POST with a fixed text of the service's reply size, over HTTPS with the
# same certificate and TLS settings, driven by the same client (raw: a fresh sealed request and a fresh TLS
# connection per POST, the reply read but not opened) at the same concurrency; alternated with the service.
nginx_bin=/usr/sbin/nginx
if [ ! -x "$nginx_bin" ]; then
  echo "--- installing Debian's nginx for the comparison"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  { "${sudo_cmd[@]}" apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nginx >/dev/null; } || true
fi
if [ -x "$nginx_bin" ]; then
  echo "--- the service against nginx with a fixed reply of the same size (session restores, raw client)"
  half=$(( (secs + 1) / 2 ))
  raw=("${client[@]}" --driver raw --mix session --threads "$threads" --seconds "$half" --accounts 32)
  size=$("${raw[@]}" --seconds 1 | sed -n 's/^reply body: \([0-9]*\) bytes$/\1/p')
  mkdir -p "$work/nginx"
  nport=$(cv_free_port)
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<CFG
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log $work/nginx/access.log;  # the service logs every exchange too
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nport ssl;
        ssl_certificate $work/tls.pem;
        ssl_certificate_key $work/tls.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_tickets off;
        ssl_session_cache off;
        location = /v2/api {
            default_type application/json;
            return 200 '{"ct":"$(head -c "$(( size > 9 ? size - 9 : 1 ))" /dev/zero | tr '\0' 'A')"}';
        }
    }
}
CFG
  } >"$work/nginx/nginx.conf"
  "$nginx_bin" -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    nginx_workers=$(pgrep -d, -P "$nginx_pid" || true)
    [ -n "$nginx_workers" ] && (exec 3<>"/dev/tcp/127.0.0.1/$nport") 2>/dev/null && break
    sleep 0.1
  done
  if [ -z "$nginx_workers" ]; then
    echo "nginx did not start:"; cat "$work/nginx/error.log"
  else
    for round in 1 2; do
      echo "round $round, corvane-service:"
      "${raw[@]}" --service-pid "$CV_PID" | tee -a "$work/svc.txt" | grep -E "exchanges/s|CPU per exchange"
      echo "round $round, nginx (master and workers):"
      "${raw[@]}" --raw-url "https://127.0.0.1:$nport" --service-pid "$nginx_pid,$nginx_workers" |
        tee -a "$work/ngx.txt" | grep -E "exchanges/s|CPU per exchange|reply body"
    done
    mean() { awk -v what="$1" '
      what == "rate" && / exchanges\/s/ { for (i = 1; i <= NF; i++) if ($i == "exchanges/s,") { s += $(i - 1); n++ } }
      what == "cpu" && /^service CPU per exchange:/ { s += $5; n++ }
      END { if (n) printf "%.1f", s / n; else print "nan" }' "$2"; }
    sr=$(mean rate "$work/svc.txt") sc=$(mean cpu "$work/svc.txt") nr=$(mean rate "$work/ngx.txt") nc=$(mean cpu "$work/ngx.txt")
    echo "both rounds: service $sr/s, $sc us CPU per request; nginx $nr/s, $nc us CPU per request"
    awk -v sr="$sr" -v sc="$sc" -v nr="$nr" -v nc="$nc" 'BEGIN {
      printf "service/nginx: rate %.2fx (goal >= 0.9), CPU per request %.2fx (goal <= 1.3)\n", sr / nr, sc / nc }'
    if profiling; then  # one more run of each, under perf
      profile_run svc-raw "$CV_PID" $((half - 1)) "${raw[@]}"
      by_library svc-raw corvane-service
      profile_run ngx-raw "$nginx_pid,$nginx_workers" $((half - 1)) "${raw[@]}" --raw-url "https://127.0.0.1:$nport"
      by_library ngx-raw nginx
    fi
  fi
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
fi
echo "--- all four actions (register and login spend most of their time in Argon2id by design)"
"${load[@]}" --driver lean --mix all --threads "$threads" --seconds "$secs" --accounts 4
echo "--- session restores through the launcher's own client"
"${load[@]}" --driver launcher --mix session --threads "$threads" --seconds "$secs" --accounts 4

# Several nodes: one node on PostgreSQL speaking HTTPS itself, against two nodes on the same database behind
# HAProxy (TLS at the front), alternated; CPU per exchange counts every node and HAProxy.
if command -v haproxy >/dev/null && ls -d /usr/lib/postgresql/*/bin >/dev/null 2>&1; then
  echo "--- one node against two nodes behind HAProxy, on PostgreSQL (session restores)"
  cv_stop
  CV_BIN=$bin
  cv_pg_start "$work/pg" >/dev/null
  trap 'set +e; cv_stop; [ -n "${CV_HAPROXY_PID:-}" ] && kill "$CV_HAPROXY_PID"; for p in ${node_pids:-}; do kill "$p"; done; wait; cv_pg_stop; rm -rf "$work"' EXIT
  pgdb=$(cv_pg_createdb corvane_bench)
  port=$(cv_free_port)
  cv_conf "$work" "$port" "$pgdb" "rate_address_attempts = 0" "rate_address_requests = 0"
  cv_start "$work" "$bin"
  front=$(cv_free_ports 3)
  pa=$(cv_free_port) pb=$(cv_free_port)
  cv_node "$work" a "$pa" "$pgdb" "rate_address_attempts = 0" "rate_address_requests = 0"
  cv_node "$work" b "$pb" "$pgdb" "rate_address_attempts = 0" "rate_address_requests = 0"
  node_pids="$(cv_node_start "$work" a) $(cv_node_start "$work" b)"
  cv_haproxy "$work" "$front" "$pa" "$pb"
  run_one() {  # run_one URL PIDS
    "$bin/bench/service_load/corvane-service-load" --url "$1" --agreement-key "$CV_AK" --verify-key "$CV_VK" \
      --ca-file "$work/ca.pem" --service-pid "$2" --driver lean --mix session --threads "$threads" \
      --seconds "$(( (secs + 1) / 2 ))" --accounts 32 | grep -E "exchanges/s|CPU per exchange"
  }
  for round in 1 2; do
    echo "round $round, one node:"
    run_one "https://127.0.0.1:$port" "$CV_PID"
    echo "round $round, two nodes behind HAProxy (CPU: both nodes and HAProxy):"
    run_one "https://127.0.0.1:$front" "${node_pids// /,},$CV_HAPROXY_PID"
  done
fi
