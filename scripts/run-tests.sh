#!/usr/bin/env bash
# The test suites, run inside the desktop session of with-desktop.sh.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
status=0
ctest --test-dir "$DZ_BUILD_DIR" --output-on-failure -j"$(nproc)" || status=1
if [ -f ui/package.json ]; then
  (cd ui && npx tsc --noEmit -p .) || status=1
  (cd ui && npx vitest run) || status=1
fi
if [ -f tests/e2e/run.py ]; then
  python3 tests/e2e/run.py --build "$DZ_BUILD_DIR" || status=1
fi
exit $status
