#!/usr/bin/env bash
# Media benchmark: thumbnailing 24-megapixel JPEG, PNG and WebP photos, one row per format, with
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

printf '%-16s %-6s %-5s %10s %10s %12s\n' tool bound file images/s seconds peakRSS_MB
row() {
  printf '%-16s %-6s %-5s %10s %10s %12s\n' "$1" "$2" "$3" "$(field "$4" perSecond)" "$(field "$4" seconds)" \
    "$(( $(field "$4" maxRssKb) / 1024 ))"
}
for bound in 2048 640; do
  for f in "${files[@]}"; do
    kind=${f##*.}
    ours=$("$build/bench/bench_media_thumbs" run "$bound" "$repeat" "$f")
    theirs=$(node bench/media/sharp_thumbs.mjs "$bound" "$repeat" "$f")
    row vantry "$bound" "$kind" "$ours"
    row sharp "$bound" "$kind" "$theirs"
    if [ "$kind" = png ]; then
      plain=$(VANTRY_BENCH_LIBVIPS_PNG=1 "$build/bench/bench_media_thumbs" run "$bound" "$repeat" "$f")
      row vantry-libvips "$bound" "$kind" "$plain"
    fi
    echo "  bound $bound $kind: speed vantry/sharp $(ratio "$(field "$ours" perSecond)" "$(field "$theirs" perSecond)")x," \
         "memory vantry/sharp $(ratio "$(field "$ours" maxRssKb)" "$(field "$theirs" maxRssKb)")x" \
         "(targets: speed >= 1, memory <= 1)"
  done
done

echo
node bench/media/make_boards.mjs "$work/boards" 200 500
"$build/bench/bench_media_stats" "$work/boards" "$work/office"
