#!/usr/bin/env bash
# The Windows build's session query (WinHTTP) checks Kavrano's TLS certificate against the Windows store.
# Certificates are made in this test's own folder; the test CA goes only into the Root store of a wine
# prefix made for this test and removed with it.
# Usage: tls_test.sh <quillon-addin-srv.exe> <wine-run> <kavrano-standin built for Linux> <trust_certificate.exe>
set -euo pipefail
built=$1
wine_run=$2
standin=$3
trust=$4
server=/usr/lib/wine/wineserver64

WINEPREFIX=$(mktemp -d /tmp/quillon-wine.XXXXXX)
export WINEPREFIX
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$server" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

[ -x "$standin" ] || fail "no Linux stand-in Kavrano at $standin (build the linux preset first)"
WINEDEBUG=-all /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
"$server" -w
bash "$(dirname "$0")/windows_values.sh"
bash "$(dirname "$0")/../support/make_certificates.sh" "$work"

folder="$WINEPREFIX/drive_c/Quillon TLS"
mkdir -p "$folder"
cp "$built" "$folder/"
exe="$folder/$(basename "$built")"
port=$(free_port)
start_service() {
  printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": []}' "$port" > "$folder/config.json"
  : > "$work/service.out"
  # Straight through wine, not wine-run, which hands a program's output on only when it has ended.
  WINEDEBUG=-all /usr/lib/wine/wine64 "$exe" > "$work/service.out" 2>&1 &
  service=$!
  pids+=("$service")
  for _ in $(seq 1 200); do grep -q 'http server started' "$work/service.out" && return 0; sleep 0.1; done
  fail "the service did not start: $(cat "$work/service.out")"
}
stop_service() {
  kill "$service"
  wait "$service" 2>/dev/null || true
  for _ in $(seq 1 100); do curl -s --max-time 1 "http://127.0.0.1:$port/" >/dev/null || return 0; sleep 0.1; done
}

config="$folder/config.json"
source "$(dirname "$0")/../support/tls_checks.sh"


# wine's WinHTTP reports every refused certificate as a failed secure channel (12157), without the flags
# that Windows adds to say why; the text names the certificate either way.
start_service
expect_refused selfsigned ''
expect_refused valid ''
stop_service

# The test CA into this prefix's Root stores; the service starts afresh, with no chain built before.
cp "$work/ca/cert.pem" "$WINEPREFIX/drive_c/test-ca.pem"
out=$("$wine_run" "$trust" 'C:\test-ca.pem' 2>&1) || fail "the test CA could not be added to the prefix's Root store: $out"
start_service
expect_accepted valid
expect_refused otherhost ''
expect_refused expired ''
expect_refused selfsigned ''
stop_service
echo "certificates checked under wine as expected"
