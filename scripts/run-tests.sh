#!/usr/bin/env bash
# The test suites, run inside the desktop session of with-desktop.sh. The layout and lint checks
# come first and fail the run without stopping it; the end-to-end tests come last, so the run
# closes on pytest's summary; their workers make desktop sessions of their own.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
status=0
scripts/check-format.sh || status=1
ctest --test-dir "$DZ_BUILD_DIR" --output-on-failure -j"$(nproc)" || status=1
if [ -f ui/package.json ]; then
  (cd ui && npx tsc --noEmit -p .) || status=1
  (cd ui && npx vitest run) || status=1
fi
if [ -d tests/e2e ]; then
  # Debian's python3 has pytest and xdist (deps/base.txt); another python3 on PATH may not.
  py=python3
  [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  "$py" -m pytest tests/e2e --build "$DZ_BUILD_DIR" -n "${DZ_E2E_WORKERS:-auto}" -v
  e2e=$?
  if [ "$e2e" -eq 5 ]; then
    # pytest's "no tests ran": a suite that lost its tests must not pass for a green run.
    echo "run-tests: the end-to-end run collected no tests" >&2
    status=1
  elif [ "$e2e" -ne 0 ]; then
    status=1
  fi
fi
exit $status
