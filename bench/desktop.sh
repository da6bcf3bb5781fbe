#!/usr/bin/env bash
# Vantry's window against Debian's Chromium in app mode on the same page from
# the same host: time from start to the first page drawn and the resident
# memory of all the processes then; and every embedded file as the window's
# scheme answers it against the host's HTTP server serving the same file.
#
# Both programs are started the same way (from this shell, a home or profile
# of their own that is kept across runs, as a user's is) and timed the same
# way: desktop_first_draw.c watches the display and reports the moment the
# window's centre first shows the page. The first start of each is reported
# on its own; the runs after it alternate between the programs, so a change
# in the machine's load falls on both, and the table gives their medians.
# desktop_minimal_webkit.c is the engine's floor: WebKitGTK alone in a window
# of the same size on the same page, so the rest of Vantry's time is ours.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${VANTRY_BUILD_DIR:-build}" && pwd)
export VANTRY_SOURCE_DIR="$PWD"
runs=${DESKTOP_BENCH_RUNS:-7}
# The windows need a display: an Xvfb of their own when there is none.
if [ -z "${DISPLAY:-}" ] && [ -z "${DESKTOP_BENCH_IN_XVFB:-}" ] && command -v xvfb-run >/dev/null; then
  export DESKTOP_BENCH_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1200x24" bash "$0" "$@"
fi

vantry=$(find "$build" -name Vantry -type f -perm -u+x | head -n1)
[ -n "$vantry" ] || { echo "desktop: no Vantry in $build (build it first)"; exit 0; }
bindir=$(dirname "$vantry")
server="$bindir/vantry-server"
web="$bindir/../lib/Vantry/vantry-web"
assetbench="$build/desktop/desktop-asset-bench"

tmp=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cc -O2 -o "$tmp/first-draw" bench/desktop_first_draw.c -lX11 ||
  { echo "desktop: cannot build the first-draw watcher (cc and libx11-dev)"; exit 0; }

minimal=no
cc -O2 -o "$tmp/minimal-webkit" bench/desktop_minimal_webkit.c $(pkg-config --cflags --libs webkit2gtk-4.1) &&
  minimal=yes || echo "desktop: cannot build the minimal WebKitGTK window (libwebkit2gtk-4.1-dev); its row is left out"

mkfifo "$tmp/ready"
"$server" serve --office "$tmp/office" --create --http-port 0 --ws-port 0 --no-mdns --print-ready \
  --web-root "$web" >"$tmp/ready" 2>"$tmp/server.log" &
server_pid=$!
read -r line <"$tmp/ready"
port=$(sed -E 's/.*"httpPort":([0-9]+).*/\1/' <<<"$line")
url="http://127.0.0.1:$port/"

# Like for like: the scheme's whole answer read out as WebKit reads it, against a
# kept-alive GET to the last byte; one warm-up, then medians of interleaved rounds.
rounds=${DESKTOP_BENCH_ASSET_ROUNDS:-31}
echo "-- embedded files against the host's HTTP server (median of $rounds each): the largest, then any slower"
"$assetbench" "$port" "$rounds" >"$tmp/assets.txt"
head -n 1 "$tmp/assets.txt"
sed '1d;$d' "$tmp/assets.txt" | sort -k2 -n -r | head -n 6
sed '1d;$d' "$tmp/assets.txt" | sort -k2 -n -r | sed '1,6d' | awk '$3 >= $4'
tail -n 1 "$tmp/assets.txt"

# Resident memory of a process and all its descendants, in KiB.
tree_rss() {
  local total=0 pid todo=("$1") kb
  while ((${#todo[@]})); do
    pid=${todo[0]}
    todo=("${todo[@]:1}")
    kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
    todo+=($(ps -o pid= --ppid "$pid" 2>/dev/null || true))
  done
  echo "$total"
}

# Chromium will not start as root with its sandbox; WebKit's runs as root.
root=no
[ "$(id -u)" = 0 ] && root=yes
mkdir -p "$tmp/vantry-home" "$tmp/chromium-profile" "$tmp/minimal-home"

# One start of a program: "<ms to the first page drawn> <RSS KiB then>".
start_once() {
  local kind=$1 watch pid drawn start
  mkfifo "$tmp/watch"
  "$tmp/first-draw" 60000 >"$tmp/watch" &
  watch=$!
  exec 3<"$tmp/watch"
  if ! read -r _ <&3; then
    echo "never drawn (a window of the last start stayed)"
    exec 3<&-
    rm -f "$tmp/watch"
    return
  fi
  start=$(date +%s%N)
  case $kind in
    vantry) HOME="$tmp/vantry-home" "$vantry" >/dev/null 2>&1 & ;;
    vantry-no-sandbox)
      HOME="$tmp/vantry-home" WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 "$vantry" >/dev/null 2>&1 & ;;
    minimal) HOME="$tmp/minimal-home" "$tmp/minimal-webkit" "$url" >/dev/null 2>&1 & ;;
    chromium)
      /usr/bin/chromium --app="$url" --user-data-dir="$tmp/chromium-profile" --window-size=1200,800 \
        --no-first-run --no-default-browser-check $([ $root = yes ] && echo --no-sandbox) >/dev/null 2>&1 & ;;
  esac
  pid=$!
  if read -r drawn <&3; then
    echo "$((drawn - start / 1000000)) $(tree_rss "$pid")"
  else
    echo "never drawn"
  fi
  exec 3<&-
  wait "$watch" || true
  rm -f "$tmp/watch"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" || true
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

kinds="vantry chromium"
command -v chromium >/dev/null || kinds="vantry"
[ $root = yes ] && kinds="$kinds vantry-no-sandbox"
[ $minimal = yes ] && kinds="$kinds minimal"
for k in $kinds; do start_once "$k" >"$tmp/first-$k.txt"; done
for i in $(seq "$runs"); do
  for k in $kinds; do start_once "$k" >>"$tmp/$k.txt"; done
done

label() {
  case $1 in
    vantry) echo "Vantry (WebKitGTK)" ;;
    vantry-no-sandbox) echo "Vantry, WebKit sandbox off" ;;
    chromium) echo "chromium --app$([ $root = yes ] && echo ', no sandbox')" ;;
    minimal) echo "WebKitGTK alone (minimal window)" ;;
  esac
}
echo "-- start to first page drawn, and resident memory then (the office's start page, $url)"
printf '%-32s %12s %10s %12s\n' "program" "first start" "later" "RSS MiB"
for k in $kinds; do
  if grep -q never "$tmp/$k.txt" "$tmp/first-$k.txt"; then
    printf '%-32s %s\n' "$(label "$k")" "never drew the page"
    continue
  fi
  printf '%-32s %12s %10s %12s\n' "$(label "$k")" "$(cut -d' ' -f1 "$tmp/first-$k.txt")" \
    "$(cut -d' ' -f1 "$tmp/$k.txt" | median)" "$(($(cut -d' ' -f2 "$tmp/$k.txt" | median) / 1024))"
done
echo "ms; later: median of $runs starts, alternating; each run:"
for k in $kinds; do echo "  $(label "$k"): $(cut -d' ' -f1 "$tmp/$k.txt" | tr '\n' ' ')"; done
[ $root = yes ] && echo "(as root Chromium runs only without its sandbox; Vantry and the minimal window keep WebKit's, the \"sandbox off\" row shows Vantry without it)"
true
