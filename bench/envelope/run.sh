#!/usr/bin/env bash
# The envelope benchmark in a Release build of its own: seal + open against the raw primitives at three
# reply sizes, then one exchange over loopback TLS against the curl program, in time and client CPU.
# Information only: never fails on a figure.
#
#   bench/envelope/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build=build/bench-envelope
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench_envelope >/dev/null
"$build/bench/envelope/bench_envelope"
