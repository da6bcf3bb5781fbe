#!/usr/bin/env bash
# HTTP benchmark: wrk against GET /api/health and GET /api/folders (100 case
# files) of a running host, beside nginx serving a static file of the same
# machine as the reference floor. Prints requests per second and p99 latency,
# and the ratio to nginx (target: /api/health at least half of nginx).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTRY_BUILD_DIR:-build}
secs=${HTTP_BENCH_SECONDS:-5}
threads=${HTTP_BENCH_THREADS:-4}
conns=${HTTP_BENCH_CONNECTIONS:-64}
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)"; exit 0; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx is not installed"; exit 0; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
cleanup() {
  [ -n "${host_pid:-}" ] && kill "$host_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ninja -C "$build" bench_http_host >/dev/null
mkfifo "$work/in"
"$build/bench/bench_http_host" "$work" <"$work/in" >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do [ -s "$work/host.out" ] && break; sleep 0.1; done
read -r port web <"$work/host.out"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $web; }
}
CONF
"$NGINX" -c "$work/nginx.conf" -p "$work" 2>/dev/null 3>&-
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$nginx_port/index.html" >/dev/null && break; sleep 0.1; done

run() {  # url -> "rps p99"
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}

read -r n_rps n_p99 < <(run "http://127.0.0.1:$nginx_port/index.html")
read -r h_rps h_p99 < <(run "http://127.0.0.1:$port/api/health")
read -r f_rps f_p99 < <(run "http://127.0.0.1:$port/api/folders")
read -r s_rps s_p99 < <(run "http://127.0.0.1:$port/index.html")

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1])/float(sys.argv[2]):.2f}')" "$1" "$2"; }
printf '%-34s %12s %10s %8s\n' target req/s p99 vs_nginx
printf '%-34s %12s %10s %8s\n' "nginx static 1 KiB file" "$n_rps" "$n_p99" "1.00"
printf '%-34s %12s %10s %8s\n' "vantry GET /api/health" "$h_rps" "$h_p99" "$(ratio "$h_rps" "$n_rps")"
printf '%-34s %12s %10s %8s\n' "vantry GET /api/folders (100)" "$f_rps" "$f_p99" "$(ratio "$f_rps" "$n_rps")"
printf '%-34s %12s %10s %8s\n' "vantry static 1 KiB file" "$s_rps" "$s_p99" "$(ratio "$s_rps" "$n_rps")"
echo "target: /api/health at least 0.50 of nginx's static-file rate"
exec 3>&-
wait "$host_pid" 2>/dev/null || true
host_pid=
