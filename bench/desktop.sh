#!/usr/bin/env bash
# Vantry's window against Debian's Chromium in app mode on the same page from
# the same host: time from start to the first page loaded and the resident
# memory of all the processes then; and every embedded file as the window's
# scheme answers it against the host's HTTP server serving the same file.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${VANTRY_BUILD_DIR:-build}" && pwd)
export VANTRY_SOURCE_DIR="$PWD"
runs=${DESKTOP_BENCH_RUNS:-5}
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

mkfifo "$tmp/ready"
"$server" serve --office "$tmp/office" --create --http-port 0 --ws-port 0 --no-mdns --print-ready \
  --web-root "$web" >"$tmp/ready" 2>"$tmp/server.log" &
server_pid=$!
read -r line <"$tmp/ready"
port=$(sed -E 's/.*"httpPort":([0-9]+).*/\1/' <<<"$line")

echo "-- embedded files against the host's HTTP server (median of 15 each)"
"$assetbench" "$port" >"$tmp/assets.txt"
sort -k2 -n -r "$tmp/assets.txt" | grep -v '^embedded faster' | head -n 6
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

vantry_once() {
  local home="$tmp/home-$1" start end pid
  mkdir -p "$home"
  mkfifo "$tmp/log-$1"
  start=$(date +%s%N)
  HOME="$home" "$vantry" >/dev/null 2>"$tmp/log-$1" &
  pid=$!
  grep -m1 -q 'Window main shows' <"$tmp/log-$1"
  end=$(date +%s%N)
  echo "$(((end - start) / 1000000)) $(tree_rss "$pid")"
  cat "$tmp/log-$1" >/dev/null &
  kill -TERM "$pid"
  wait "$pid" || true
}

chromium_once() {
  node desktop/tools/chromium_app.mjs "http://127.0.0.1:$port/" "$tmp/chromium-$1" |
    sed -E 's/.*"ms":([0-9]+).*"rssKb":([0-9]+).*/\1 \2/'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for i in $(seq "$runs"); do vantry_once "$i"; done >"$tmp/vantry.txt"
chromium=yes
for i in $(seq "$runs"); do chromium_once "$i" || { chromium=no; break; }; done >"$tmp/chromium.txt"

echo "-- start to first page loaded, and resident memory then (median of $runs; the office's start page)"
printf '%-28s %10s %12s\n' "program" "start ms" "RSS MiB"
printf '%-28s %10s %12s\n' "Vantry (WebKitGTK)" "$(cut -d' ' -f1 "$tmp/vantry.txt" | median)" \
  "$(($(cut -d' ' -f2 "$tmp/vantry.txt" | median) / 1024))"
if [ "$chromium" = yes ]; then
  printf '%-28s %10s %12s\n' "chromium --app" "$(cut -d' ' -f1 "$tmp/chromium.txt" | median)" \
    "$(($(cut -d' ' -f2 "$tmp/chromium.txt" | median) / 1024))"
else
  echo "chromium --app: could not be started"
fi
echo "each run, start ms: Vantry $(cut -d' ' -f1 "$tmp/vantry.txt" | tr '\n' ' ')"
[ "$chromium" = yes ] && echo "each run, start ms: chromium $(cut -d' ' -f1 "$tmp/chromium.txt" | tr '\n' ' ')"
true
