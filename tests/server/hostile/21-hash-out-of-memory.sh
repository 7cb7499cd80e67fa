#!/usr/bin/env bash
# Password hashing runs out of memory: the service runs under an address-space limit (ulimit -v, set on the
# running process) that leaves room for one moderate hash, then for none. Correct sign-ins answer ok or
# 503, never bad_credentials, and nothing is counted: with three wrong passwords per account allowed (one
# place for each of the three sign-ins sent at once), a correct sign-in still works once memory is back
# after six correct ones were answered.
. tests/server/hostile_row.sh

row_site "password_hash = moderate" "max_concurrent_hashes = 3" "rate_account_failures = 3"
row_start
code_of() { grep -o '"code":"[a-z_]*"\|Server error ([0-9]*)\|Too many attempts' "$1" | head -1 || head -c 200 "$1"; }
login() { row_check a=login email=mem@example.com password=right-pass-1 want=full >"$1" 2>&1 || true; }
parallel_logins() {  # parallel_logins TAG: three at once; prints their outcomes
  local pids=() i
  for i in 1 2 3; do login "$CV_WORK/$1.$i" & pids+=($!); done
  wait "${pids[@]}"
  for i in 1 2 3; do echo "$(code_of "$CV_WORK/$1.$i")"; done
}

r=$(row_check a=register email=mem@example.com password=right-pass-1) || fail "register: $r"
grep -qF '"code":"ok"' <<<"$r" || fail "register: $r"
# Every worker thread gets its own malloc arena on first use; once they have, the mapped size stays put.
parallel_logins warm >/dev/null
parallel_logins warm2 >/dev/null
base_kib=$(awk '/^VmSize:/ {print $2}' "/proc/$CV_PID/status")
mib=$((1024 * 1024))

limit_to() { prlimit --pid "$CV_PID" --as="$1:" || fail "prlimit refused"; }
# Room for one 256 MiB hash, not for two.
limit_to $((base_kib * 1024 + 384 * mib))
mapfile -t verdicts < <(parallel_logins one-fits)
# Room for none: every sign-in needs memory it cannot get.
limit_to $((base_kib * 1024 + 64 * mib))
mapfile -t none_fits < <(parallel_logins none-fits)
verdicts+=("${none_fits[@]}")
limit_to unlimited
kill -0 "$CV_PID" 2>/dev/null || fail "the service died: $(tail -5 "$SITE/service.err")"

for v in "${verdicts[@]}"; do
  case "$v" in
    '"code":"ok"' | 'Server error (503)') ;;
    *) fail "a correct sign-in answered $v (all: $(printf '%s; ' "${verdicts[@]}"))" ;;
  esac
done
for v in "${none_fits[@]}"; do [ "$v" = 'Server error (503)' ] || fail "no memory for any hash, yet: $v"; done
login "$CV_WORK/after"
grep -qF '"code":"ok"' "$CV_WORK/after" || fail "memory back, a correct sign-in answered $(code_of "$CV_WORK/after")"
oks=$(printf '%s\n' "${verdicts[@]}" | grep -c '"ok"' || true)
echo "base ${base_kib} KiB mapped; 6 correct sign-ins under the limit: $oks ok, $(( ${#verdicts[@]} - oks )) answered 503, none bad_credentials; afterwards ok"
