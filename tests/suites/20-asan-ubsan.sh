#!/usr/bin/env bash
# The unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$CORVANE_ROOT"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$CORVANE_ROOT/tests/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --preset asan-ubsan >/dev/null
# The GTK backend's tests too (labelled desktop: they bring their own display), since the C callbacks and
# object lifetimes there are where memory faults would hide.
cmake --build --preset asan-ubsan --target unit_tests linux_shell_tests
ctest --preset asan-ubsan -j"$(nproc)" -L 'unit|desktop'
