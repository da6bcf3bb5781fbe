#!/usr/bin/env bash
# Draws the icons and board textures under public/ with libvips. The files are
# committed; run this again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")/../public"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Icons: a gold V on the night colour.
icon_svg() {
  cat > "$tmp/icon.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="$1" height="$1" viewBox="0 0 64 64">
  <rect width="64" height="64" rx="$2" fill="#0b0f14"/>
  <path d="M15 15 L32 50 L49 15" fill="none" stroke="#c9a227" stroke-width="7" stroke-linejoin="round" stroke-linecap="round"/>
  <circle cx="32" cy="11" r="3.4" fill="#c4372b"/>
</svg>
SVG
}
for spec in favicon-32x32.png:32:8 apple-touch-icon.png:180:0 android-chrome-192x192.png:192:10 android-chrome-512x512.png:512:0; do
  IFS=: read -r name size rx <<<"$spec"
  icon_svg "$size" "$rx"
  vips copy "$tmp/icon.svg" "$name[compression=9,strip]"
done
icon_svg 16 4
vips copy "$tmp/icon.svg" "$tmp/16.png[strip]"
node ../tools/png-to-ico.mjs favicon.ico "$tmp/16.png" favicon-32x32.png

# Paper: warm stock with soft fibres.
vips perlin "$tmp/p.v" 2048 2048 --cell-size 64
vips linear "$tmp/p.v" "$tmp/p1.v" "10 8 6" "238 228 205" --uchar
vips copy "$tmp/p1.v" "board/paper.webp[Q=70,strip]"

# Grain: fine noise, tiled small.
vips gaussnoise "$tmp/g.v" 96 96 --sigma 18 --mean 128
vips cast "$tmp/g.v" "$tmp/g1.v" uchar
vips copy "$tmp/g1.v" "board/grain.webp[Q=60,strip]"

# Veneer: long grain stretched along x, tinted walnut.
vips perlin "$tmp/v.v" 256 2048 --cell-size 24
vips resize "$tmp/v.v" "$tmp/v1.v" 8 --vscale 1
vips linear "$tmp/v1.v" "$tmp/v2.v" "34 22 12" "92 58 32" --uchar
vips copy "$tmp/v2.v" "board/veneer.webp[Q=65,strip]"

# Roughness over the veneer.
vips worley "$tmp/m.v" 1024 1024 --cell-size 96
vips linear "$tmp/m.v" "$tmp/m1.v" 1.2 40 --uchar
vips copy "$tmp/m1.v" "board/veneer_mask.webp[Q=55,strip]"

# Light strips along the board's top.
cat > "$tmp/spot.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="2048" height="320">
  <defs><radialGradient id="g" cx="50%" cy="0%" r="70%"><stop offset="0" stop-color="#fff6d8" stop-opacity="0.55"/><stop offset="1" stop-color="#fff6d8" stop-opacity="0"/></radialGradient></defs>
  <rect width="2048" height="320" fill="url(#g)"/>
</svg>
SVG
vips copy "$tmp/spot.svg" "board/veneer_spotlight.webp[Q=70,strip]"
cat > "$tmp/top.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="1024" height="96">
  <defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#ffffff" stop-opacity="0.35"/><stop offset="1" stop-color="#ffffff" stop-opacity="0"/></linearGradient></defs>
  <rect width="1024" height="96" fill="url(#g)"/>
</svg>
SVG
vips copy "$tmp/top.svg" "board/top_highlight.webp[Q=70,strip]"

# Push pin.
cat > "$tmp/pin.svg" <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">
  <defs><radialGradient id="h" cx="38%" cy="34%" r="62%"><stop offset="0" stop-color="#f07a6b"/><stop offset="0.55" stop-color="#c4372b"/><stop offset="1" stop-color="#6e1a12"/></radialGradient></defs>
  <ellipse cx="54" cy="60" rx="26" ry="10" fill="#000" opacity="0.25"/>
  <circle cx="46" cy="44" r="26" fill="url(#h)"/>
  <circle cx="38" cy="35" r="7" fill="#fff" opacity="0.45"/>
</svg>
SVG
vips copy "$tmp/pin.svg" "board/pin.webp[Q=80,strip]"
