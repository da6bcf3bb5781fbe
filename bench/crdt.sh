#!/usr/bin/env bash
# CRDT library against yjs on the same inputs: a stream of 100,000 small updates applied one at a
# time, loading one merged update of about 50,000 items, encoding its full state and a diff, and
# the memory the loaded document takes. Prints both figures and C++/yjs (below 1: C++ is faster or
# smaller). Run by `make bench` (scripts/bench) with VANTRY_BUILD_DIR set.
set -euo pipefail
src=${VANTRY_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}
build=${VANTRY_BUILD_DIR:-$src/build}
bench="$build/bench/bench_crdt_bench"
if [ ! -x "$bench" ]; then
  echo "crdt bench: $bench is not built (cmake --build $build --target bench_crdt_bench)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

node "$src/bench/crdt_yjs.mjs" gen "$work"
yjs=$(node --expose-gc "$src/bench/crdt_yjs.mjs" run "$work")
cpp=$("$bench" "$work")

node - "$yjs" "$cpp" <<'JS'
const [yjs, cpp] = process.argv.slice(2).map((s) => JSON.parse(s))
const rows = [
  ['apply 100,000 small updates one by one', 'applyStreamMs', 'ms'],
  ['load one merged update', 'loadMs', 'ms'],
  ['encode the full state', 'encodeMs', 'ms'],
  ['encode a diff (second half)', 'diffMs', 'ms'],
  ['resident memory of the document', 'rssBytes', 'MiB'],
  ['heap held by the document', 'heapBytes', 'MiB'],
  ['encoded state size', 'encodedBytes', 'KiB']
]
const fmt = (v, unit) => unit === 'MiB' ? (v / 2 ** 20).toFixed(1) : unit === 'KiB' ? (v / 1024).toFixed(1) : v.toFixed(1)
console.log(`crdt: ${yjs.updates} updates in the stream; the merged document has ${yjs.items} structs (yjs count)`)
console.log(`${'figure'.padEnd(42)} ${'yjs'.padStart(10)} ${'C++'.padStart(10)} ${'C++/yjs'.padStart(8)}`)
for (const [label, key, unit] of rows) {
  const ratio = yjs[key] > 0 ? (cpp[key] / yjs[key]).toFixed(2) : '-'
  console.log(`${(label + ` (${unit})`).padEnd(42)} ${fmt(yjs[key], unit).padStart(10)} ${fmt(cpp[key], unit).padStart(10)} ${ratio.padStart(8)}`)
}
JS
