#!/usr/bin/env bash
# Cabinet page benchmark: time to a usable cabinet with 10 and 300 case files in headless
# Chromium against the real vantry-server.
set -euo pipefail
cd "$(dirname "$0")/.."
export VANTRY_SOURCE_DIR=${VANTRY_SOURCE_DIR:-$PWD}
export VANTRY_BUILD_DIR=${VANTRY_BUILD_DIR:-$PWD/build}
scripts/web-build >/dev/null
node bench/web-cabinet-bench.mjs "$@"
