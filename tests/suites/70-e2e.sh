#!/usr/bin/env bash
# The Linux launcher on a real (virtual) desktop, end to end against the reference service and an HTTPS
# game site. Screenshots: tests/e2e/screenshots/. (The GTK backend's own tests run in ctest, on a private
# display of their own.)
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# The game site listens on port 443 of loopback: a private network namespace gives every run its own
# loopback (and keeps parallel runs apart); root needs no user namespace for it. A mount namespace of its
# own lets the run put a full or read-only file system under the launcher's settings, which file modes
# cannot do for root; its mounts go when the run ends.
in_netns() {
  local ns=(unshare --net --mount)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net --mount)
  "${ns[@]}" bash -c 'ip link set lo up && exec "$@"' _ "$@"
}

# Keys, CA and certificates are made once per build folder (git-ignored) and kept.
tests/e2e/prepare.sh build/e2e-pki build/e2e 47443

in_netns tests/e2e/run.sh "$root/build/e2e" "$root/build/e2e-pki" "$root/tests/e2e/screenshots"
