#!/usr/bin/env bash
# One exchange through call_service: the Windows build under wine against the Linux build, both Release,
# against one loopback test service, in one run. Each side runs ROUNDS times in turn, EXCHANGES exchanges
# a round (a fresh TLS handshake each, as the launcher makes them); the ratio of the medians is printed.
# Information only: wine is not Windows. Never fails on a figure.
#
#   bench/exchange/run.sh [ROUNDS] [EXCHANGES]     (defaults 5 and 40)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
rounds=${1:-5} exchanges=${2:-40}

linux=build/bench-exchange-linux windows=build/bench-exchange-windows
cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$linux" --target bench_exchange corvane-test-peer
CORVANE_WINDOWS_LIBS=$(scripts/windows-libs)
cmake -S . -B "$windows" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_PREFIX_PATH="$CORVANE_WINDOWS_LIBS" >/dev/null
cmake --build "$windows" --target bench_exchange

work=$(mktemp -d /tmp/corvane-exchange-bench.XXXXXX)
export WINEPREFIX="$root/$windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
peer=
trap '[ -z "$peer" ] || kill "$peer" 2>/dev/null; wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$WINEPREFIX"
wineserver -p && wineboot -i >/dev/null 2>&1

"$linux/tests/peer/corvane-test-peer" >"$work/peer.txt" &
peer=$!
for _ in $(seq 100); do grep -q '^ca-file ' "$work/peer.txt" && break; sleep 0.1; done
setting() { awk -v k="$1" '$1==k{print $2}' "$work/peer.txt"; }
args=("$(setting url)" "$(setting agreement-key)" "$(setting verify-key)" "$(setting ca-file)" "$exchanges")

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
: >"$work/linux" && : >"$work/windows"
for round in $(seq "$rounds"); do
  "$linux/bench/exchange/bench_exchange" "${args[@]}" >>"$work/linux"
  wine "$windows/bench/exchange/bench_exchange.exe" "${args[@]}" | tr -d '\r' >>"$work/windows"
  echo "round $round: linux $(tail -n1 "$work/linux") µs, windows under wine $(tail -n1 "$work/windows") µs"
done
l=$(median <"$work/linux") w=$(median <"$work/windows")
echo "one exchange, median of $rounds rounds of $exchanges: linux ${l} µs, windows under wine ${w} µs"
awk -v l="$l" -v w="$w" 'BEGIN { printf "windows under wine / linux: %.2f\n", w / l }'
