#!/usr/bin/env bash
# Media benchmark: thumbnailing 24-megapixel JPEG, PNG and WebP photos with
# the board thumbnail job and with sharp in the same run; then board
# statistics over 200 boards of 500 cards against reading the snapshots only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTRY_BUILD_DIR:-build}
repeat=${MEDIA_BENCH_REPEAT:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ninja -C "$build" bench_media_thumbs bench_media_stats >/dev/null
if [ ! -d bench/media/node_modules/sharp ]; then
  (cd bench/media && npm ci --no-audit --no-fund --loglevel=error)
fi

"$build/bench/bench_media_thumbs" make "$work"
files=("$work/photo.jpg" "$work/photo.png" "$work/photo.webp")

ratio() { node -e "const [a,b]=process.argv.slice(1).map(Number); console.log((a/b).toFixed(2))" "$1" "$2"; }
field() { node -e "console.log(JSON.parse(process.argv[1])[process.argv[2]])" "$1" "$2"; }

printf '%-10s %-6s %10s %10s %12s\n' tool bound images/s seconds peakRSS_MB
for bound in 2048 640; do
  ours=$("$build/bench/bench_media_thumbs" run "$bound" "$repeat" "${files[@]}")
  theirs=$(node bench/media/sharp_thumbs.mjs "$bound" "$repeat" "${files[@]}")
  for pair in "vantry:$ours" "sharp:$theirs"; do
    name=${pair%%:*}; json=${pair#*:}
    printf '%-10s %-6s %10s %10s %12s\n' "$name" "$bound" "$(field "$json" perSecond)" "$(field "$json" seconds)" \
      "$(( $(field "$json" maxRssKb) / 1024 ))"
  done
  echo "  bound $bound: speed vantry/sharp $(ratio "$(field "$ours" perSecond)" "$(field "$theirs" perSecond)")x," \
       "memory vantry/sharp $(ratio "$(field "$ours" maxRssKb)" "$(field "$theirs" maxRssKb)")x" \
       "(targets: speed >= 1, memory <= 1)"
done

echo
node bench/media/make_boards.mjs "$work/boards" 200 500
"$build/bench/bench_media_stats" "$work/boards" "$work/office"
