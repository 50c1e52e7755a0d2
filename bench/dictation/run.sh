#!/usr/bin/env bash
# The dictation measures, inside a private desktop session:
#   bench/dictation/run.sh [BUILD_DIR]   (default build/main)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build/main}" && pwd)
"$root/scripts/with-desktop.sh" bash -c "
  '$build/bin/bench_typing' --runs 5
  python3 '$root/bench/dictation/release_to_indicator.py' --build '$build' --runs 5
  python3 '$root/bench/dictation/command_line_action.py' --build '$build' --pairs 10
"
