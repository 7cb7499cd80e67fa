#!/usr/bin/env bash
# scripts/check-layers against one small tree per kind of wrong include: each must fail with exactly the
# lines in its expected file, and the clean tree must pass.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../scripts/check-layers"
failed=0
for tree in "$here"/*/; do
  kind="$(basename "$tree")"
  out="$("$check" "$tree")"
  status=$?
  if [ "$kind" = clean ]; then
    [ "$status" -eq 0 ] && [ -z "$out" ] || { echo "clean: failed with: $out"; failed=1; }
    continue
  fi
  if [ "$status" -ne 1 ]; then
    echo "$kind: exit status $status, not 1"
    failed=1
  fi
  if ! diff <(sort <<<"$out") <(sort "$tree/expected") >/dev/null; then
    echo "$kind: the lines differ from $tree/expected:"
    diff <(sort <<<"$out") <(sort "$tree/expected")
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "check-layers: every kind of wrong include fails, the clean tree passes"
exit "$failed"
