#!/usr/bin/env bash
# GET /check against nginx doing the same job as a relay (the request in, one kept-alive query to Kavrano
# out), in alternated rounds of the same run: requests a second, p99, and the service's voluntary context
# switches per request (every thread, from /proc). The clients keep their connections alive (bench/load.cpp
# --keep-alive). Kavrano is a static nginx of four workers answering the Info query from fixed JSON, so
# that neither the service nor the relay is capped by it.
# Usage: bench/check_relay.sh [seconds per row, default 5] [rounds, default 3]
# QUILLON_BENCH_SERVICE names another build of the service to measure (an earlier commit's, say).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
rounds=${2:-3}

cmake --preset linux >/dev/null
cmake --build --preset linux --target quillon-addin-srv load >/dev/null

work=$(mktemp -d /tmp/quillon-relay.XXXXXX)
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 600); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

kavrano_port=$(free_port); relay_port=$(free_port); service_port=$(free_port)
mkdir -p "$work/nginx/tmp" "$work/service"
cat >"$work/nginx/nginx.conf" <<NGINX
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp/body; proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi; uwsgi_temp_path $work/nginx/tmp/uwsgi; scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$kavrano_port;
    default_type application/json;
    location = /kvapi/v4/KAV/Info { return 200 '{"Version":"4.2","Name":"Kavrano"}'; }
    location / { return 404 '{}'; }
  }
}
NGINX
mkdir -p "$work/relay/tmp"
cat >"$work/relay/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $work/relay/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/relay/tmp/body; proxy_temp_path $work/relay/tmp/proxy;
  fastcgi_temp_path $work/relay/tmp/fastcgi; uwsgi_temp_path $work/relay/tmp/uwsgi; scgi_temp_path $work/relay/tmp/scgi;
  upstream kavrano { server 127.0.0.1:$kavrano_port; keepalive 64; }
  server {
    listen 127.0.0.1:$relay_port;
    location = /check {
      proxy_pass http://kavrano/kvapi/v4/KAV/Info;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" & pids+=($!)
nginx -p "$work/relay" -c "$work/relay/nginx.conf" -e "$work/relay/error.log" & pids+=($!)
cp "${QUILLON_BENCH_SERVICE:-build/linux/quillon-addin-srv}" "$work/service/quillon-addin-srv"
printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": ["http://127.0.0.1:%s"]}' \
  "$service_port" "$kavrano_port" > "$work/service/config.json"
# The service reads a config.json changed in the last two seconds again at every request (its time stamps
# cannot yet tell a later change apart): the rows begin once it has settled.
sleep 2.1
(cd "$work/service" && exec ./quillon-addin-srv >/dev/null 2>&1) & service=$!; pids+=($service)
wait_for "$kavrano_port"; wait_for "$relay_port"; wait_for "$service_port"

printf 'GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nkvSessionId: bench\r\nkvPublicUrl: http://127.0.0.1:%s\r\n\r\n' \
  "$kavrano_port" > "$work/check.req"
switches() {  # voluntary context switches of every thread of the service
  local total=0 n
  for status in /proc/"$service"/task/*/status; do
    n=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$status" 2>/dev/null) || continue
    total=$((total + ${n:-0}))
  done
  echo "$total"
}
rows=()
for round in $(seq 1 "$rounds"); do
  for connections in 1 16 64; do
    before=$(switches)
    read -r rate _ p99 answers unexpected < <(build/linux/load --keep-alive "$service_port" "$work/check.req" "$connections" "$seconds")
    after=$(switches)
    read -r relay_rate _ relay_p99 _ relay_unexpected < <(build/linux/load --keep-alive "$relay_port" "$work/check.req" "$connections" "$seconds")
    rows+=("$connections $rate $p99 $relay_rate $relay_p99 $(( (after - before) * 1000 / (answers > 0 ? answers : 1) )) $unexpected $relay_unexpected")
  done
done
python3 - "${rows[@]}" <<'PY'
import statistics, sys
rows = {}
for row in sys.argv[1:]:
    c, rate, p99, relay, relay_p99, switches, bad, relay_bad = row.split()
    rows.setdefault(int(c), []).append((float(rate), float(p99), float(relay), float(relay_p99), int(switches) / 1000, int(bad), int(relay_bad)))
print("| GET /check, keep-alive | service | nginx relay | service / relay (median of rounds) | service's context switches per request |")
print("|---|---|---|---|---|")
for c, runs in sorted(rows.items()):
    med = lambda i: statistics.median(r[i] for r in runs)
    ratio = statistics.median(r[0] / r[2] for r in runs)
    bad = sum(r[5] for r in runs) + sum(r[6] for r in runs)
    note = f" ({bad} unexpected answers)" if bad else ""
    print(f"| {c} connection{'s' if c > 1 else ''} | {med(0):.0f}/s, p99 {med(1):.2f} ms | {med(2):.0f}/s, p99 {med(3):.2f} ms | "
          f"{ratio:.2f}{note} | {med(4):.2f} |")
PY
