#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (CORVANE_FUZZ_SECONDS, 30 s).
# Each target is one process on one core, so as many run at once as there are cores
# (CORVANE_FUZZ_JOBS): every target still gets its full time. The fuzz preset compiles the way fuzzing
# services do (-O1, line tables only): the same checks and readable stacks, in much less compile time than
# -O2 with full debug information.
set -euo pipefail
cd "$CORVANE_ROOT"
export secs=${CORVANE_FUZZ_SECONDS:-30}
jobs=${CORVANE_FUZZ_JOBS:-$(nproc)}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
mapfile -t fuzzers < <(find build/fuzz -maxdepth 4 -type f -executable -name 'fuzz_*' | sort)
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }

# fuzz_one TARGET: runs it, then prints its report in one piece (the others' do not interleave with it).
fuzz_one() {
  local f=$1 name corpus seeds=() log rc=0
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"; mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  log="build/fuzz/$name.log"
  "$f" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  if [ $rc -eq 0 ]; then
    printf 'fuzzed %s for %s s\n%s\n%s: no finding\n' "$name" "$secs" "$(tail -4 "$log")" "$name"
  else
    printf 'fuzzed %s for %s s\n%s\n%s: FINDING (status %s); whole log: %s\n' "$name" "$secs" "$(tail -60 "$log")" \
      "$name" "$rc" "$log"
  fi
  return $rc
}
export -f fuzz_one
printf '%s\n' "${fuzzers[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$1"' _ {} ||
  { echo "a fuzz target found a fault (its report is above)"; exit 1; }
