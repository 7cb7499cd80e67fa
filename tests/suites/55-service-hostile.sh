#!/usr/bin/env bash
# The reference service under hostile clients and failing storage. Each row is one script in
# tests/server/hostile/: it starts what it needs (service, PostgreSQL) on loopback, bounds every wait,
# stops everything it started, and exits 0 when what must hold held. All rows run; the suite fails when
# any did.
set -uo pipefail
cd "$CORVANE_ROOT"

. tests/server/lib.sh
bin=$(cv_service_build corvane-service corvane-keygen corvane-check corvane-service-load) || exit 1
export CV_BIN=$bin

passed=0 failed=()
for row in tests/server/hostile/*.sh; do
  name=$(basename "$row" .sh)
  if [ -n "${CORVANE_ROWS:-}" ] && [[ " $CORVANE_ROWS " != *" $name "* ]]; then continue; fi
  work=$(mktemp -d /tmp/corvane-hostile.XXXXXX)
  chmod 755 "$work"
  t0=$(date +%s%N)
  if CV_WORK=$work bash "$row" >"$work/row.log" 2>&1; then
    passed=$((passed + 1))
    printf 'row %-28s passed (%d ms)  %s\n' "$name" $(( ($(date +%s%N) - t0) / 1000000 )) "$(tail -1 "$work/row.log")"
  else
    failed+=("$name")
    printf 'row %-28s FAILED\n' "$name"
    sed 's/^/    /' "$work/row.log" | tail -40
  fi
  rm -rf "$work"
done
echo "hostile rows: $passed passed, ${#failed[@]} failed${failed:+ (${failed[*]})}"
[ ${#failed[@]} -eq 0 ]
