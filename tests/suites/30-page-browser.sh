#!/usr/bin/env bash
# The start page in Debian's Chromium (playwright-core; axe-core for the WCAG 2.1 AA rules), served through
# the real LocalEndpoint by page_test_server. Screenshots land in tests/page/screenshots/.
set -euo pipefail
cd "$CORVANE_ROOT"
cmake --preset dev >/dev/null
cmake --build --preset dev --target page_test_server
cd tests/page
{ [ -d node_modules/playwright-core ] && [ -d node_modules/axe-core ]; } || npm ci --no-audit --no-fund --loglevel=error
CORVANE_PAGE_SERVER="$CORVANE_ROOT/build/dev/tests/page/page_test_server" \
  node --test --test-concurrency=1 page.test.mjs
