#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (CORVANE_FUZZ_SECONDS, 30 s).
set -euo pipefail
cd "$CORVANE_ROOT"
secs=${CORVANE_FUZZ_SECONDS:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
mapfile -t fuzzers < <(find build/fuzz -maxdepth 4 -type f -executable -name 'fuzz_*' | sort)
[ ${#fuzzers[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }
for f in "${fuzzers[@]}"; do
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"; mkdir -p "$corpus"
  seeds=(); [ -d "tests/fuzz/corpus/$name" ] && seeds=("tests/fuzz/corpus/$name")
  echo "fuzzing $name for $secs s"
  "$f" -max_total_time="$secs" -print_final_stats=1 -rss_limit_mb=2048 "$corpus" "${seeds[@]}" 2>&1 | tail -4
  echo "$name: no finding"
done
