#!/usr/bin/env bash
# Front-end benchmark: the JS and CSS a first load of /cards and of a board
# transfers (gzip), and the time to a usable /cards with 10 and 1,000 index
# cards, in headless Chromium against the real vantry-server.
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTRY_SOURCE_DIR=${VANTRY_SOURCE_DIR:-$PWD}
export VANTRY_BUILD_DIR=${VANTRY_BUILD_DIR:-$PWD/build}
scripts/web-build >/dev/null
node bench/web/web_bench.mjs "$@"
