#!/usr/bin/env bash
# The install tree: `cmake --install` puts Vantry, vantry-server, the
# thumbnail module and vantry-web into one prefix, and the programs find the
# front-end there without options (Vantry serve hands over to the server
# beside it, which serves the installed vantry-web).
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantry-install-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" --strip >/dev/null
for f in bin/Vantry bin/vantry-server bin/libvantry-thumbnails.so lib/Vantry/vantry-web/index.html; do
  if [ ! -e "$prefix/$f" ]; then echo "FAIL: the install tree has no $f"; exit 1; fi
done

mkfifo "$prefix/ready"
HOME="$prefix/home" "$prefix/bin/Vantry" serve --office "$prefix/office" --create --http-port 0 --ws-port 0 \
  --no-mdns --print-ready >"$prefix/ready" 2>"$prefix/log" &
pid=$!
port=
while IFS= read -r -t 30 line; do
  case "$line" in
    VANTRY_HOST_SERVICES_READY*) port=$(printf '%s' "$line" | sed -E 's/.*"httpPort":([0-9]+).*/\1/'); break ;;
  esac
done <"$prefix/ready"
if [ -z "$port" ]; then echo "FAIL: the installed server never became ready"; cat "$prefix/log"; exit 1; fi

page=$(curl -sf "http://127.0.0.1:$port/")
if ! cmp -s <(printf '%s' "$page") "$prefix/lib/Vantry/vantry-web/index.html"; then
  echo "FAIL: / is not the installed vantry-web's index.html"; exit 1
fi
curl -sf "http://127.0.0.1:$port/api/health" >/dev/null || { echo "FAIL: no health answer"; exit 1; }
echo "install tree: Vantry, vantry-server, the thumbnail module and vantry-web in $prefix; / served from it"
