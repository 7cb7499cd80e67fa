# Shared by the hostile rows: the service's helpers plus a site in $CV_WORK and cleanup of what a row
# started. Sourced, not run.
set -euo pipefail
. tests/server/lib.sh
CV_PID=
cv_row_cleanup_hooks=()
cv_row_cleanup() {
  local hook
  for hook in "${cv_row_cleanup_hooks[@]}"; do eval "$hook" || true; done
  cv_stop
  cv_pg_stop
}
trap cv_row_cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# row_site [extra "name = value" lines...]: keys, certificate, settings on SQLite in $CV_WORK/site; sets
# SITE and PORT. Start it with row_start.
row_site() {
  SITE=$CV_WORK/site
  cv_site "$SITE" "$CV_BIN"
  PORT=$(cv_free_port)
  cv_conf "$SITE" "$PORT" "sqlite:$SITE/service.db" "$@"
}
row_start() { cv_start "$SITE" "$CV_BIN"; }
row_check() { cv_check "$SITE" "$CV_BIN" "$PORT" "$@"; }

# Milliseconds since some fixed point, for durations a row reports.
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
