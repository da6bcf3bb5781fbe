#!/usr/bin/env bash
# Board page benchmark: time to open boards of 100, 1,000 and 5,000 cards and the frame times
# of a scripted pan and zoom, in headless Chromium against the real vantry-server.
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTRY_SOURCE_DIR=${VANTRY_SOURCE_DIR:-$PWD}
export VANTRY_BUILD_DIR=${VANTRY_BUILD_DIR:-$PWD/build}
scripts/web-build >/dev/null
node bench/web/web_board_bench.mjs "$@"
