#!/usr/bin/env bash
# The service over a long run: the load generator's four actions (register, sign in, restore, sign out) for
# EXCHANGES exchanges on SQLite, then on PostgreSQL, in two halves against one running service. Every
# CORVANE_LONG_SAMPLE_SECONDS (default 30) it samples the service's RSS and open descriptors, its replay
# cache and its rate tables (the metrics listener's gauges; on PostgreSQL the tables themselves), and at the
# end compares the halves against the goals: RSS at the end within 5 % of the half-way figure, the caches
# at or below their caps, p99 latency of the second half within 1.2x of the first. Never fails on a figure.
#
#   bench/service_load/long_run.sh [EXCHANGES]   default 300000 (hours on a small machine: register and
#                                                sign-in are Argon2id work by design)
#   CORVANE_BENCH_BIN=DIR                        use an existing build tree instead of build/release
#   CORVANE_LONG_BACKENDS="sqlite postgresql"    which back ends, in order
#   CORVANE_LONG_THREADS=N                       client threads; default twice the cores
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
. tests/server/lib.sh

total=${1:-300000}
[[ "$total" =~ ^[0-9]+$ ]] && [ "$total" -ge 100 ] || { echo "usage: $0 [EXCHANGES >= 100]" >&2; exit 2; }
bin=${CORVANE_BENCH_BIN:-}
if [ -z "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target corvane-service corvane-keygen corvane-service-load
  bin=$root/build/release
fi
CV_BIN=$bin
every=${CORVANE_LONG_SAMPLE_SECONDS:-30}
threads=${CORVANE_LONG_THREADS:-$(( $(nproc) * 2 ))}
half=$(( total / 2 ))
# The caps the service is run with (its defaults), which the samples are held against.
replay_cap=500000 rate_cap=200000

work=$(mktemp -d /tmp/corvane-long-run.XXXXXX)
chmod 755 "$work"  # PostgreSQL runs as its own user
CV_PID= sampler=
trap 'set +e; [ -n "$sampler" ] && kill "$sampler"; cv_stop; cv_pg_stop; rm -rf "$work"' EXIT
cv_site "$work" "$bin"

gauge() {  # gauge NAME: one value from the metrics listener, empty when absent
  curl -sf "http://127.0.0.1:$mport/metrics" | awk -v n="$1" '$1 == n { print $2; exit }' || true
}
pg_count() {  # pg_count TABLE
  cv_as_postgres "$CV_PG_BIN/psql" -h 127.0.0.1 -p "$CV_PG_PORT" -U postgres -d corvane_long -qAt \
    -c "SELECT count(*) FROM $1"
}
# sample BACKEND: one line "seconds rss_kib descriptors replay_entries rate_entries"
sample() {
  local rss fds replay rate
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$CV_PID/status")
  fds=$(ls "/proc/$CV_PID/fd" | wc -l)
  if [ "$1" = postgresql ]; then
    replay=$(pg_count seen_requests)
    rate=$(pg_count attempts)
  else
    replay=$(gauge corvane_replay_cache_entries)
    rate=$(gauge corvane_rate_table_entries)
  fi
  echo "$(( $(date +%s) - t0 )) $rss $fds ${replay:-?} ${rate:-?}"
}

for backend in ${CORVANE_LONG_BACKENDS:-sqlite postgresql}; do
  echo "=== $backend: $total exchanges of all four actions, $threads client threads"
  if [ "$backend" = postgresql ]; then
    [ -n "${CV_PG_DIR:-}" ] || cv_pg_start "$work/pg" >/dev/null
    db=$(cv_pg_createdb corvane_long)
  else
    db="sqlite:$work/long.db"
  fi
  port=$(cv_free_port) mport=$(cv_free_port)
  # Limits on, but far above one client address's load, so the tables are kept and never refuse.
  cv_conf "$work" "$port" "$db" "rate_address_attempts = 1000000" "rate_address_requests = 100000000" \
    "metrics_listen = 127.0.0.1:$mport"
  cv_start "$work" "$bin"
  t0=$(date +%s)
  samples=$work/$backend.samples
  echo "# seconds rss_kib descriptors replay_entries rate_entries" >"$samples"
  (while sleep "$every"; do sample "$backend" >>"$samples" 2>/dev/null || break; done) &
  sampler=$!
  load=("$bin/bench/service_load/corvane-service-load" --url "https://127.0.0.1:$port" --agreement-key "$CV_AK"
        --verify-key "$CV_VK" --ca-file "$work/ca.pem" --driver lean --mix all --threads "$threads"
        --accounts 8 --seconds 1000000 --exchanges "$half")
  "${load[@]}" >"$work/$backend.first"
  mid=$(sample "$backend")
  "${load[@]}" >"$work/$backend.second"
  end=$(sample "$backend")
  kill "$sampler"; wait "$sampler" 2>/dev/null || true; sampler=
  cv_stop
  for h in first second; do echo "--- $h half"; grep -vE '^latency first|^p99 second' "$work/$backend.$h"; done
  echo "--- samples every $every s (seconds, RSS KiB, descriptors, replay cache, rate tables)"
  cat "$samples"
  echo "half-way: $mid"
  echo "end:      $end"
  read -r _ rss1 fd1 rp1 rt1 <<<"$mid"
  read -r _ rss2 fd2 rp2 rt2 <<<"$end"
  p1=$(sed -n 's/^latency all: .* p99 \([0-9.]*\) ms$/\1/p' "$work/$backend.first")
  p2=$(sed -n 's/^latency all: .* p99 \([0-9.]*\) ms$/\1/p' "$work/$backend.second")
  maxrp=$(awk '!/^#/ && $4 != "?" { if ($4 > m) m = $4 } END { print m + 0 }' "$samples" <(echo "$mid"; echo "$end"))
  maxrt=$(awk '!/^#/ && $5 != "?" { if ($5 > m) m = $5 } END { print m + 0 }' "$samples" <(echo "$mid"; echo "$end"))
  awk -v b="$backend" -v r1="$rss1" -v r2="$rss2" -v f1="$fd1" -v f2="$fd2" -v p1="$p1" -v p2="$p2" \
      -v rp="$maxrp" -v rt="$maxrt" -v rpc="$replay_cap" -v rtc="$rate_cap" 'BEGIN {
    printf "%s: RSS %d -> %d KiB, %+.1f %% from half-way to the end (goal within 5 %%)\n", b, r1, r2, (r2 - r1) * 100 / r1
    printf "%s: descriptors %d -> %d\n", b, f1, f2
    printf "%s: replay cache at most %d entries (cap %d), rate tables at most %d (cap %d)\n", b, rp, rpc, rt, rtc
    if (p1 > 0) printf "%s: p99 %.1f ms -> %.1f ms, second half %.2fx the first (goal <= 1.2)\n", b, p1, p2, p2 / p1
  }'
done
