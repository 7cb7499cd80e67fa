#!/usr/bin/env bash
# The Linux launcher on a real (virtual) desktop: the GTK backend's own tests, then the end-to-end road
# against the reference service and an HTTPS game site. Screenshots: tests/e2e/screenshots/.
set -euo pipefail
root=${CORVANE_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# The game site listens on port 443 of loopback: a private network namespace gives every run its own
# loopback (and keeps parallel runs apart); root needs no user namespace for it.
in_netns() {
  local ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net)
  "${ns[@]}" bash -c 'ip link set lo up && exec "$@"' _ "$@"
}

cmake --preset dev >/dev/null
cmake --build --preset dev --target linux_shell_tests
# Keys, CA and certificates are made once per build folder (git-ignored) and kept.
tests/e2e/prepare.sh build/e2e-pki build/e2e 47443

echo "--- GTK backend and LinuxOs under Xvfb"
in_netns bash -c 'source tests/e2e/lib.sh; trap e2e_cleanup EXIT; e2e_home "$(mktemp -d /tmp/corvane-shell.XXXXXX)";
  e2e_display && build/dev/tests/unit/linux_shell/linux_shell_tests'

echo "--- end to end"
in_netns tests/e2e/run.sh "$root/build/e2e" "$root/build/e2e-pki" "$root/tests/e2e/screenshots"
