#!/usr/bin/env bash
# Debug build of everything, then every unit test through CTest.
set -euo pipefail
cd "$CORVANE_ROOT"
# The portable core must stay free of OS and toolkit headers.
if grep -rnE --include='*.h' --include='*.cpp' --include='*.hpp' '#include <(windows\.h|gtk/|webkit|glib|gio/|X11/|libsecret)|\b_WIN32|G_OS_' src/shell src/page src/session src/service; then
  echo "OS or toolkit code in the portable core; it belongs under src/platform/"; exit 1
fi
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev -j"$(nproc)"
