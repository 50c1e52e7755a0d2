#!/bin/sh
# Prints the assistant's figures for a 5-hour transcript (Node + jsdom; the provider on loopback).
set -e
cd "$(dirname "$0")/../../ui"
exec npx vitest run --config ../bench/ai/vitest.config.mjs --silent=false --reporter=verbose
