#!/usr/bin/env bash
# The unit tests of the threaded parts (event queue, controller and its workers, the service client)
# under ThreadSanitizer. The GTK backend's tests (labelled desktop) are left out: WebKitGTK is not built
# with ThreadSanitizer, so from the first web view on its own threads report races whose locking
# ThreadSanitizer cannot see.
set -euo pipefail
cd "$CORVANE_ROOT"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target unit_tests
ctest --preset tsan -j"$(nproc)" -L unit
