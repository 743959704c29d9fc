#!/usr/bin/env bash
# Throughput and latency of GET /api/meta, GET / and GET /api/scripts on this program against
# nginx serving the same bytes from the same machine, measured with wrk in one run. The data
# folder holds a generated library of SCRIPTS scripts (tests/browser/library_data.mjs), so that
# the script list is as large as a big catalog's. Prints the ratios.
#
# usage: bench/http_throughput.sh [BUILD_DIR] [SECONDS] [SCRIPTS]    (default: build, 5, 5000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-5}
scripts=${3:-5000}
exe=$build/tessaline
threads=2
conns=32
[ -x "$exe" ] || { echo "no $exe: build the tessaline target first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: run scripts/setup.sh" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx missing: run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d)
# nginx workers may run as another user: they must be able to read the files.
chmod 755 "$work"
app_pid=""
nginx_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {
  for _ in $(seq 1 200); do curl --noproxy "*" -fs -o /dev/null "$1" && return 0; sleep 0.05; done
  echo "no answer from $1" >&2; cat "$work"/nginx/error.log 2>/dev/null >&2; exit 1
}

node tests/browser/library_data.mjs "$work/data" "$scripts"
app_port=$(free_port)
XDG_CONFIG_HOME=$work/config "$exe" -addr "127.0.0.1:$app_port" -data "$work/data" -open=false -no-tray \
  >"$work/app.out" 2>&1 &
app_pid=$!
wait_http "http://127.0.0.1:$app_port/api/meta"

# nginx serves the very bytes this program answers, with a worker per core as we have a thread
# per connection.
mkdir -p "$work/www/api" "$work/nginx"
curl --noproxy "*" -fs "http://127.0.0.1:$app_port/" -o "$work/www/index.html"
curl --noproxy "*" -fs "http://127.0.0.1:$app_port/api/meta" -o "$work/www/api/meta"
curl --noproxy "*" -fs "http://127.0.0.1:$app_port/api/scripts" -o "$work/www/api/scripts"
ngx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  types { text/html html; }
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/www;
    location = /api/meta { default_type "application/json; charset=utf-8"; }
    location = /api/scripts { default_type "application/json; charset=utf-8"; }
    location / { add_header Cache-Control no-store; }
  }
}
CONF
"$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx/out" 2>&1 &
nginx_pid=$!
wait_http "http://127.0.0.1:$ngx_port/api/meta"

# Runs wrk; prints "requests/s avg-latency-ms p99-latency-ms".
measure() {
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$1" >"$work/wrk.txt"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    /^    Latency/ { avg = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    END { printf "%.0f %.3f %.3f\n", rps, avg, p99 }' "$work/wrk.txt"
}

printf "wrk: %d threads, %d connections, %ss per run, loopback; library of %d scripts (/api/scripts %d bytes)\n" \
  "$threads" "$conns" "$secs" "$scripts" "$(stat -c %s "$work/www/api/scripts")"
printf "%-12s %-10s %12s %12s %12s\n" path server "req/s" "avg ms" "p99 ms"
for path in /api/meta / /api/scripts; do
  read -r a_rps a_avg a_p99 < <(measure "http://127.0.0.1:$app_port$path")
  read -r n_rps n_avg n_p99 < <(measure "http://127.0.0.1:$ngx_port$path")
  printf "%-12s %-10s %12s %12s %12s\n" "$path" tessaline "$a_rps" "$a_avg" "$a_p99"
  printf "%-12s %-10s %12s %12s %12s\n" "$path" nginx "$n_rps" "$n_avg" "$n_p99"
  awk -v p="$path" -v a="$a_rps" -v n="$n_rps" -v aa="$a_avg" -v na="$n_avg" 'BEGIN {
    printf "%-12s ratio tessaline/nginx: throughput %.2f, avg latency %.2f\n", p, a / n, aa / na }'
done
