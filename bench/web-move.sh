#!/usr/bin/env bash
# Moving 200 cards with 300 threads and 20 pictures to a new case file, against opening that
# board alone, in headless Chromium against the real vantry-server.
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTRY_SOURCE_DIR=${VANTRY_SOURCE_DIR:-$PWD}
export VANTRY_BUILD_DIR=${VANTRY_BUILD_DIR:-$PWD/build}
scripts/web-build >/dev/null
node bench/web-move.mjs "$@"
