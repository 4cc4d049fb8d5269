#!/usr/bin/env bash
# The session query checks Kavrano's TLS certificate against the system's trust store. Certificates are
# made here, in this test's own folder, and never go into the machine's store: the case that must be
# accepted runs the service in a private mount namespace in which the system's CA bundle is replaced by one
# holding only the test CA.
# Usage: tls_test.sh <quillon-addin-srv> <kavrano-standin>
set -euo pipefail
built=$1
standin=$2
bundle=/etc/ssl/certs/ca-certificates.crt

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bash "$(dirname "$0")/../support/make_certificates.sh" "$work"

port=$(free_port)
mkdir -p "$work/service"
cp "$built" "$work/service/"
exe="$work/service/$(basename "$built")"

# Starts the service; with "trusting" it runs where the system bundle holds only the test CA.
start_service() {
  printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": []}' "$port" > "$work/service/config.json"
  if [ "$1" = trusting ]; then
    unshare -m sh -c 'mount --bind "$1" "$2" && exec "$3"' sh "$work/ca/cert.pem" "$bundle" "$exe" \
      > "$work/service.out" 2>&1 &
  else
    "$exe" > "$work/service.out" 2>&1 &
  fi
  service=$!
  pids+=("$service")
  for _ in $(seq 1 100); do grep -q 'http server started' "$work/service.out" && return 0; sleep 0.05; done
  fail "the service did not start: $(cat "$work/service.out")"
}
stop_service() { kill "$service"; wait "$service" 2>/dev/null || true; }

config="$work/service/config.json"
source "$(dirname "$0")/../support/tls_checks.sh"


# The machine's own store knows none of these certificates.
start_service own-store
expect_refused selfsigned 'self-signed'
expect_refused valid 'unable to get local issuer certificate'
stop_service

if ! unshare -m sh -c "mount --bind '$work/ca/cert.pem' '$bundle'" 2>/dev/null; then
  # The refusals above are checked; ctest shows the test as skipped for what could not be.
  echo "SKIP: no private mount namespace here (unshare -m needs root); the test CA's acceptance is not covered"
  exit 77
fi
start_service trusting
expect_accepted valid
expect_refused otherhost 'subject name'
expect_refused expired 'expired'
expect_refused selfsigned 'self-signed'
stop_service
echo "certificates checked as expected"
