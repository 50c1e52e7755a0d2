#!/usr/bin/env bash
# Lays out the tree as check-format.sh expects: clang-format over our C++, Prettier over ui/.
# ESLint's findings are not layout and are left to be mended by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/cpp-files.sh | xargs -0 -r -n 32 -P "$(nproc)" clang-format -i
if [ -f ui/package.json ]; then
  (cd ui && npx --no-install prettier --write --log-level warn .)
  # A few member chains settle only on a second pass (Prettier reads the line breaks it made);
  # --list-different exits 1 when it names any, which is what the second pass is for.
  (cd ui && { npx --no-install prettier --list-different . || true; } | xargs -r npx --no-install prettier --write --log-level warn)
fi
