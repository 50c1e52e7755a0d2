#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: C++ (CTest), front end (Vitest) and end to
# end (the real program under Xvfb), inside a private desktop session.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
export DZ_BUILD_DIR=${DZ_BUILD_DIR:-$root/build/main}
exec "$root/scripts/with-desktop.sh" "$root/scripts/run-tests.sh"
