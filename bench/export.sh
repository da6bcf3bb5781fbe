#!/usr/bin/env bash
# Export benchmark: an office of EXPORT_FOLDERS case files (100) with
# EXPORT_CARDS cards each (300) and EXPORT_MEDIA_MB of media (200), exported as
# Markdown and as JSON, against the floor of copying the same media with
# `cp -r` plus reading every snapshot. Target: within 1.5x of the floor.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTRY_BUILD_DIR:-build}
folders=${EXPORT_FOLDERS:-100}
cards=${EXPORT_CARDS:-300}
media_mb=${EXPORT_MEDIA_MB:-200}
images=4
size_kb=$(( media_mb * 1024 / folders / images ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ninja -C "$build" bench_export_bench >/dev/null
node bench/export_make.mjs "$work/office" "$work/updates" "$folders" "$cards" "$images" "$size_kb"
now() { date +%s.%N; }
ratio() { node -e "const [a,b]=process.argv.slice(1).map(Number); console.log((a/b).toFixed(2))" "$1" "$2"; }

# Warm the page cache so both sides read from memory.
cat "$work"/updates/* "$work"/office/boards/*/media/images/* >/dev/null

floor() {
  rm -rf "$work/floor"; mkdir -p "$work/floor"
  local t0 t1
  t0=$(now)
  for d in "$work"/office/boards/*/; do cp -r "$d/media" "$work/floor/$(basename "$d")"; done
  cat "$work"/updates/* >/dev/null
  t1=$(now)
  node -e "console.log((process.argv[2]-process.argv[1]).toFixed(3))" "$t0" "$t1"
}

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "office: $folders case files x $cards cards, $(du -sm "$work/office" | cut -f1) MB of media"
printf '%-10s %10s %10s %8s\n' format export_s floor_s ratio
for format in md json; do
  rm -rf "$work/out"
  f=$(floor)
  json=$("$build/bench/bench_export_bench" "$work/office" "$work/updates" "$work/out" "$format")
  e=$(node -e "console.log(JSON.parse(process.argv[1]).seconds)" "$json")
  printf '%-10s %10s %10s %8s\n' "$format" "$e" "$f" "$(ratio "$e" "$f")x"
done
echo "(target: ratio <= 1.5)"
