#!/usr/bin/env bash
# HTTP benchmark: wrk against GET /api/health and GET /api/folders (100 case
# files) of vantry-server on loopback, beside nginx serving the same bytes as a
# static file on the same machine as the floor.
# Environment: HTTP_BENCH_SECONDS (10), HTTP_BENCH_THREADS (4), HTTP_BENCH_CONNECTIONS (64).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTRY_BUILD_DIR:-build}
seconds=${HTTP_BENCH_SECONDS:-10}
threads=${HTTP_BENCH_THREADS:-4}
conns=${HTTP_BENCH_CONNECTIONS:-64}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "serve_http: $tool is missing (scripts/setup installs it)"; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

ninja -C "$build" vantry-server >/dev/null
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Our server over a fresh office.
http_port=$(free_port)
ws_port=$(free_port)
"$build/host/vantry-server" serve --office "$work/office" --create --http-port "$http_port" --ws-port "$ws_port" \
  --no-mdns --print-ready --web-root "$PWD/web/.output/public" >"$work/vantry.out" 2>"$work/vantry.err" &
pids+=($!)
vantry_pid=$!
for _ in $(seq 1 300); do
  grep -q '^VANTRY_HOST_SERVICES_READY' "$work/vantry.out" && break
  kill -0 "$vantry_pid" 2>/dev/null || { cat "$work/vantry.err"; exit 1; }
  sleep 0.1
done
grep -q '^VANTRY_HOST_SERVICES_READY' "$work/vantry.out" || { echo "vantry-server did not get ready"; exit 1; }
base="http://127.0.0.1:$http_port"
for i in $(seq 1 100); do
  curl -sf -o /dev/null -H 'content-type: application/json' \
    -d "{\"name\":\"Case file $i\",\"color\":\"#3366cc\"}" "$base/api/folders"
done

# nginx on a free port, serving the same bytes our two routes answer.
mkdir -p "$work/www" "$work/nginx/logs"
curl -sf "$base/api/health" >"$work/www/health.json"
curl -sf "$base/api/folders" >"$work/www/folders.json"
chmod -R a+rX "$work/www"
nginx_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/json;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx.err" &
pids+=($!)
for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/health.json" && break; sleep 0.1; done
nbase="http://127.0.0.1:$nginx_port"
curl -sf -o /dev/null "$nbase/health.json" || { cat "$work/nginx.err"; exit 1; }

div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.4f", a / b; else print "nan" }'; }

# wrk: prints "requests/s p99_ms non2xx".
measure() {
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { bad = $5 }
    END { printf "%s %.3f %d\n", rps, p99, bad }'
}

echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$threads -c$conns -d${seconds}s on loopback"
echo "floor: nginx $("$nginx_bin" -v 2>&1 | sed 's/.*: //') serving the same bytes as a static file (worker_processes auto)"
echo
printf '%-34s %12s %10s   %-22s %12s %10s   %8s %8s\n' "ours" "req/s" "p99 ms" "nginx static" "req/s" "p99 ms" "req/s" "p99"
printf '%-34s %12s %10s   %-22s %12s %10s   %8s %8s\n' "" "" "" "" "" "" "ratio" "ratio"
for pair in "/api/health:/health.json" "/api/folders:/folders.json"; do
  ours_path=${pair%%:*}; their_path=${pair#*:}
  read -r o_rps o_p99 o_bad < <(measure "$base$ours_path")
  read -r n_rps n_p99 n_bad < <(measure "$nbase$their_path")
  label="GET $ours_path ($(stat -c %s "$work/www$their_path") B)"
  printf '%-34s %12.0f %10.2f   %-22s %12.0f %10.2f   %7.2fx %7.2fx\n' "$label" "$o_rps" "$o_p99" "GET $their_path" \
    "$n_rps" "$n_p99" "$(div "$o_rps" "$n_rps")" "$(div "$o_p99" "$n_p99")"
  [ "$o_bad" = 0 ] || echo "  note: $o_bad responses from ours were not 2xx"
  [ "$n_bad" = 0 ] || echo "  note: $n_bad responses from nginx were not 2xx"
done
echo "(req/s ratio ours/nginx: higher is better; p99 ratio ours/nginx: lower is better)"
