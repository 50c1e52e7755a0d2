#!/usr/bin/env bash
# The habits, checked without changing a file: our C++ against .clang-format, the front end
# against Prettier, and ESLint's rules over ui/. run-tests.sh runs it first.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
status=0
jobs=$(nproc)

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check-format: clang-format is missing; scripts/setup.sh installs it (deps/base.txt)" >&2
  status=1
elif ! scripts/cpp-files.sh | xargs -0 -r -n 32 -P "$jobs" clang-format --dry-run --Werror; then
  echo "check-format: the C++ files named above are not laid out as .clang-format says; scripts/format.sh lays them out (clang-format -i)" >&2
  status=1
fi

if [ -f ui/package.json ]; then
  if ! (cd ui && npx --no-install prettier --check --log-level warn .); then
    echo "check-format: the front-end files named above are not laid out as Prettier says; scripts/format.sh lays them out (prettier --write)" >&2
    status=1
  fi
  if ! (cd ui && npx --no-install eslint --max-warnings 0 .); then
    echo "check-format: ESLint found the faults above in ui/; no formatter mends them: change the code, or, where the rule is wrong for that line, say why in an eslint-disable comment" >&2
    status=1
  fi
fi
exit $status
