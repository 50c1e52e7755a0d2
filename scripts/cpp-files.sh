#!/usr/bin/env bash
# Our C++ files, NUL-separated, for the layout scripts: tracked and new files alike, never the
# vendored ones (third_party/, .deps/) nor a build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
    ':!:third_party/**' ':!:.deps/**' ':!:build/**' ':!:build*/**'
else
  find . \( -path ./third_party -o -path ./.deps -o -path './build*' -o -path ./ui/node_modules \) -prune -o \
    -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -printf '%P\0'
fi
