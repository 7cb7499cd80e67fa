#!/usr/bin/env bash
# After password_hash goes from interactive to moderate, a wrong password for an account nobody signed in to
# since takes as long as a sign-in with an address that has no account: the answer's timing does not tell
# which addresses exist. Then a correct sign-in moves the account's hash to the new cost.
. tests/server/hostile_row.sh

row_site "rate_address_attempts = 0" "rate_address_requests = 0"
row_start
for i in 1 2 3; do
  r=$(row_check a=register email=known$i@example.com password=right-pass-1) || fail "register: $r"
  grep -qF '"code":"ok"' <<<"$r" || fail "register: $r"
done
cv_stop
echo "password_hash = moderate" >>"$SITE/service.conf"
row_start

# ms of one sign-in with a wrong password; fails the row on any answer but bad_credentials.
attempt() {
  local t0 r
  t0=$(now_ms)
  r=$(row_check a=login email="$1" password=wrong-pass-1) || fail "$1: $r"
  grep -qF '"code":"bad_credentials"' <<<"$r" || fail "$1: $r"
  echo $(($(now_ms) - t0))
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
known=() unknown=()
for i in 1 2 3 4 5; do  # alternated, so a slow moment of the machine hits both sides
  known+=("$(attempt "known$((i % 3 + 1))@example.com")")
  unknown+=("$(attempt "nobody$i@example.com")")
done
mk=$(median "${known[@]}") mu=$(median "${unknown[@]}")
# Within a factor of two either way; before, known accounts answered three to five times faster.
[ $((mk * 2)) -ge "$mu" ] && [ $((mu * 2)) -ge "$mk" ] ||
  fail "median known $mk ms vs unknown $mu ms (known: ${known[*]}; unknown: ${unknown[*]})"

r=$(row_check a=login email=known1@example.com password=right-pass-1) || fail "sign-in: $r"
grep -qF '"code":"ok"' <<<"$r" || fail "sign-in: $r"
hash=$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select password_hash from accounts where email_key=?", ("known1@example.com",)).fetchone()[0])' "$SITE/service.db")
[[ "$hash" == *'$m=262144,t=3,'* ]] || fail "known1's hash after a sign-in at moderate: $(cut -d'$' -f2-4 <<<"$hash")"
echo "median wrong-password sign-in: known accounts $mk ms, unknown addresses $mu ms (known: ${known[*]}; unknown: ${unknown[*]}); hash moved to moderate at sign-in"
