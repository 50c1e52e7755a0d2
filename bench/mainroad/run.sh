#!/bin/sh
# Prints the transcript view's figures for a 10,000-segment transcript (Node + jsdom).
set -e
cd "$(dirname "$0")/../../ui"
exec npx vitest run --config ../bench/mainroad/vitest.config.mjs --silent=false --reporter=verbose
