# Under umask 022 the database, its journal files and the access log are still the owner's alone.
. tests/server/hostile_row.sh
umask 022
row_site
row_start
r=$(row_check a=register email=modes@example.com password=secret1 want=full)
grep -q '"code":"ok"' <<<"$r" || fail "register: $r"
for f in service.db service.db-wal service.db-shm access.log; do
  [ -e "$SITE/$f" ] || fail "$f was not created"
  mode=$(stat -c %a "$SITE/$f")
  [ "$mode" = 600 ] || fail "$f is $mode"
done
echo "database, -wal, -shm and access log: 600 under umask 022"
