# Log rotation whose SIGHUP meets a broken content reload: later lines still reach the new log file.
. tests/server/hostile_row.sh
row_site
row_start
row_check a=session token=one want=full >/dev/null 2>&1 || true
wait_for 60 test -s "$SITE/access.log" || fail "the first request was not logged"
mv "$SITE/access.log" "$SITE/access.log.1"
mv "$SITE/tools.js" "$SITE/tools.js.gone"
kill -HUP "$CV_PID"
wait_for 60 grep -q "reload failed" "$SITE/service.err" || true
grep -q "reload failed" "$SITE/service.err" || fail "no word of the failed reload: $(cat "$SITE/service.err")"
row_check a=session token=two want=full >/dev/null 2>&1 || true
wait_for 60 test -s "$SITE/access.log" || true
[ -s "$SITE/access.log" ] || fail "nothing reached the new access.log after the hangup"
[ "$(wc -l <"$SITE/access.log.1")" -eq 1 ] || fail "the rotated log kept growing"
[ "$(stat -c %a "$SITE/access.log")" = 600 ] || fail "new log mode $(stat -c %a "$SITE/access.log")"
echo "after a failed reload the next line went to the new access.log"
