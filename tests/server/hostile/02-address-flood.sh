#!/usr/bin/env bash
# One address opens idle connections fast, more than the service has descriptors (the usual 1024), and
# keeps them; a client from another address is still answered quickly, again and again.
. tests/server/hostile_row.sh

row_site
CV_NOFILE=1024 row_start
# The flood comes from 127.0.0.2; corvane-check connects from 127.0.0.1.
row_flood addr --sources 127.0.0.2 --hold 1500 --rate 300
wait_for 30 eval '[ "$(flood_opened addr)" -ge 1100 ]' || fail "the flood opened only $(flood_opened addr)"

slowest=0
for i in 1 2 3 4 5; do
  t0=$(now_ms)
  r=$(row_check a=session token=not-a-token want=full) || fail "exchange $i failed under the flood: $r"
  took=$(( $(now_ms) - t0 ))
  grep -qF '"code":"bad_session"' <<<"$r" || fail "unexpected reply: $r"
  [ "$took" -gt "$slowest" ] && slowest=$took
done
[ "$slowest" -lt 2000 ] || fail "the slowest of 5 exchanges took $slowest ms under the flood"
cpu=$(cpu_percent "$CV_PID" 2)
row_flood_stop addr
echo "one address at 300 connections/s: 5 exchanges, slowest $slowest ms; service CPU $cpu % of a core; flood: $(cat "$CV_WORK/addr.report")"
