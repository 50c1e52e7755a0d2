#!/usr/bin/env bash
# Sets everything up, builds and starts the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec "${DZ_BUILD_DIR:-$root/build/main}/bin/dividavido-zavozaduzo" "$@"
