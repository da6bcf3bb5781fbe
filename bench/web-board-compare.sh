#!/usr/bin/env bash
# The board benchmark next to the same measurements on Excalidraw (npm @excalidraw/excalidraw,
# bundled by vite into a small page under bench/web/compare, served locally, same headless
# Chromium). Installs that page's packages from its lockfile on first use; where npm cannot
# reach its registry the comparison is skipped and only the board's own table is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
compare=bench/web/compare
sizes=${1:-100,1000,5000}
ours=$(mktemp)
trap 'rm -f "$ours"' EXIT

bash bench/web-board.sh "$sizes" > "$ours"

stamp=$compare/node_modules/.package-lock.json
if [ ! -e "$stamp" ] || [ "$compare/package-lock.json" -nt "$stamp" ]; then
  # no install scripts: the page needs none, and nothing downloaded runs outside the browser
  if ! npm ci --prefix "$compare" --ignore-scripts --no-audit --no-fund --loglevel=error >&2; then
    echo "Excalidraw comparison skipped: npm could not install $compare's packages" >&2
    cat "$ours"
    exit 0
  fi
fi
if [ ! -e "$compare/dist/index.html" ] || [ -n "$(find "$compare/src" "$compare/index.html" "$compare/vite.config.js" "$compare/package-lock.json" -newer "$compare/dist/index.html" -print -quit)" ]; then
  (cd "$compare" && npx --no-install vite build >&2)
fi
node "$compare/excalidraw_bench.mjs" "$sizes" --beside "$ours"
