#!/usr/bin/env bash
# What one GET /check costs the service, beside what the same job costs nginx as a relay (one request in,
# one kept-alive query to Kavrano out), measured in the same run: instructions (callgrind, every thread)
# and heap allocations (bench/count_allocations.cpp, preloaded). Each figure is the difference between a
# count taken after a warm-up and one taken after <requests> more, divided by <requests>, so that start-up
# and the first connection to Kavrano are left out. The client keeps one connection alive throughout.
# Kavrano is a static nginx answering the Info query from fixed JSON, measured by neither count.
# Usage: bench/check_cost.sh [requests, default 2000]
# QUILLON_BENCH_SERVICE names another build of the service to measure (an earlier commit's, say);
# QUILLON_COST_PROFILES a folder that keeps callgrind's profiles (callgrind_annotate reads them).
set -euo pipefail
cd "$(dirname "$0")/.."
requests=${1:-2000}
warm_up=200

cmake --preset linux >/dev/null
cmake --build --preset linux --target quillon-addin-srv count-allocations >/dev/null

work=$(mktemp -d /tmp/quillon-cost.XXXXXX)
pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 1 600); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

kavrano_port=$(free_port)
mkdir -p "$work/kavrano" "$work/relay" "$work/service"
# No connection is closed for its number of requests (nginx closes one after 1000 by default).
common="access_log off; keepalive_requests 1000000; client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;"
mkdir -p "$work/tmp"
cat >"$work/kavrano/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $work/kavrano/nginx.pid;
events { worker_connections 1024; }
http {
  $common
  server {
    listen 127.0.0.1:$kavrano_port;
    default_type application/json;
    location = /kvapi/v4/KAV/Info { return 200 '{"Version":"4.2","Name":"Kavrano"}'; }
    location / { return 404 '{}'; }
  }
}
NGINX
nginx -p "$work/kavrano" -c "$work/kavrano/nginx.conf" -e "$work/kavrano/error.log" & pids+=($!)
wait_for "$kavrano_port"

# The relay: one process, so that the counts are of the process that does the work.
relay_conf() {
  cat <<NGINX
worker_processes 1;
master_process off;
daemon off;
pid $work/relay/nginx-$1.pid;
events { worker_connections 1024; }
http {
  $common
  upstream kavrano { server 127.0.0.1:$kavrano_port; keepalive 64; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$1;
    location = /check {
      proxy_pass http://kavrano/kvapi/v4/KAV/Info;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
NGINX
}

# Sends <count> GET /check on one kept-alive connection, each answer read whole: <port> <count>.
checks() {
  python3 - "$1" "$2" "$kavrano_port" <<'PY'
import socket, sys
port, count, kavrano = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
request = (f"GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nkvSessionId: bench\r\n"
           f"kvPublicUrl: http://127.0.0.1:{kavrano}\r\n\r\n").encode()
with socket.create_connection(("127.0.0.1", port)) as s:
    stream = s.makefile("rb")
    for _ in range(count):
        s.sendall(request)
        status = stream.readline()
        if b" 200 " not in status: raise SystemExit(f"GET /check on port {port}: {status!r}")
        length = 0
        while (line := stream.readline()) not in (b"\r\n", b""):
            if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
        stream.read(length)
PY
}

# A count that has stopped moving: the writer's file, read until two reads 100 ms apart agree.
settled_count() {
  local before now
  before=$(cat "$1" 2>/dev/null || echo -1)
  for _ in $(seq 1 100); do
    sleep 0.1
    now=$(cat "$1" 2>/dev/null || echo -1)
    [ "$now" = "$before" ] && [ "$now" != -1 ] && { echo "$now"; return; }
    before=$now
  done
  echo "the allocation count did not settle" >&2
  return 1
}
# The instructions callgrind counted since its previous dump: <program's pid> <callgrind's output file>.
instructions_since_dump() {
  callgrind_control -d "$1" >/dev/null 2>&1
  local dump
  for _ in $(seq 1 100); do
    dump=$(ls -t "$2".* 2>/dev/null | head -n 1 || true)
    [ -n "$dump" ] && grep -q '^totals:' "$dump" && break
    sleep 0.1
  done
  awk '/^totals:/ {print $2; exit}' "$dump"
  if [ -n "${QUILLON_COST_PROFILES:-}" ]; then mkdir -p "$QUILLON_COST_PROFILES" && mv "$dump" "$QUILLON_COST_PROFILES/"; else rm -f "$dump"; fi
}

# Runs one program twice, counting allocations and then instructions: <name> <port> <command...>; prints
# "<instructions a request> <allocations a request>".
measure() {
  local name=$1 port=$2
  shift 2
  QUILLON_COUNT_FILE="$work/$name.count" LD_PRELOAD="$PWD/build/linux/libcount-allocations.so" "$@" \
    >"$work/$name.out" 2>&1 &
  local pid=$!
  wait_for "$port"
  checks "$port" "$warm_up"
  local first second
  first=$(settled_count "$work/$name.count")
  checks "$port" "$requests"
  second=$(settled_count "$work/$name.count")
  kill "$pid"
  wait "$pid" 2>/dev/null || true

  valgrind --tool=callgrind --callgrind-out-file="$work/$name.callgrind" --dump-instr=no "$@" >"$work/$name.grind.out" 2>&1 &
  pid=$!
  wait_for "$port"
  checks "$port" "$warm_up"
  instructions_since_dump "$pid" "$work/$name.callgrind" >/dev/null
  checks "$port" "$requests"
  local instructions
  instructions=$(instructions_since_dump "$pid" "$work/$name.callgrind")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  python3 -c 'import sys; n = int(sys.argv[3]); print(f"{int(sys.argv[1]) / n:.0f} {(int(sys.argv[2]) - int(sys.argv[4])) / n:.1f}")' \
    "$instructions" "$second" "$requests" "$first"
}

service_port=$(free_port)
cp "${QUILLON_BENCH_SERVICE:-build/linux/quillon-addin-srv}" "$work/service/quillon-addin-srv"
mkdir -p "$work/ablage"
printf '{"Storages": [{"Mandant": "Bench", "Path": "%s"}], "PortExtension": %s, "KavranoUrls": ["http://127.0.0.1:1", "http://127.0.0.1:%s"]}' \
  "$work/ablage" "$service_port" "$kavrano_port" >"$work/service/config.json"
# The service reads a config.json changed in the last two seconds again at every request (its time stamps
# cannot yet tell a later change apart): the rows begin once it has settled.
sleep 2.1
read -r service_instructions service_allocations < <(measure service "$service_port" "$work/service/quillon-addin-srv")

relay_port=$(free_port)
relay_conf "$relay_port" >"$work/relay/nginx.conf"
read -r relay_instructions relay_allocations < <(measure relay "$relay_port" \
  nginx -p "$work/relay" -c "$work/relay/nginx.conf" -e "$work/relay/error.log")

echo "GET /check, keep-alive, 1 connection, $requests requests after $warm_up: what one request costs"
echo
echo "| per request | service | nginx relay | service / relay |"
echo "|---|---|---|---|"
python3 - "$service_instructions" "$relay_instructions" "$service_allocations" "$relay_allocations" <<'PY'
import sys
si, ri, sa, ra = (float(v) for v in sys.argv[1:])
print(f"| instructions (callgrind, every thread) | {si:,.0f} | {ri:,.0f} | {si / ri:.2f} |")
print(f"| heap allocations | {sa:.1f} | {ra:.1f} | {sa / ra if ra else float('inf'):.2f} |")
PY
