#!/usr/bin/env bash
# Rooms load benchmark: our board server against the classic y-websocket
# server and @hocuspocus/server (as it comes, merging the updates of one event
# loop turn into one message, and unbatched, one message per update as the
# other two send), same workload in one run, and the floor: a bare relay that
# only writes each message to each receiver with a send of its own, so its CPU
# per delivered update is what that rule costs in the kernel; then the cold
# open of a board whose store holds 100,000 update records.
# Environment: LOAD_SCENARIOS (default 1x50,20x10), LOAD_UPDATES (200),
# LOAD_WORKERS (client processes, 5), LOAD_INTERVAL_MS (0 = as fast as possible),
# COLD_RECORDS (100000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTRY_BUILD_DIR:-build}
export VANTRY_BUILD_DIR=$(cd "$build" && pwd) VANTRY_SOURCE_DIR=$PWD

ninja -C "$build" vantry-server bench_load_fill bench_load_floor >/dev/null
if [ ! -d bench/load/node_modules/@hocuspocus/server ]; then
  (cd bench/load && npm ci --no-audit --no-fund --loglevel=error)
fi

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), node $(node --version)"
node bench/load/run.mjs --scenarios "${LOAD_SCENARIOS:-1x50,20x10}" --updates "${LOAD_UPDATES:-200}" \
  --workers "${LOAD_WORKERS:-5}" --interval-ms "${LOAD_INTERVAL_MS:-0}"
echo
node bench/load/cold_open.mjs --records "${COLD_RECORDS:-100000}"
