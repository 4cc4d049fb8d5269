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

# A test CA, and certificates for 127.0.0.1 from it: valid, for another host name, expired; and one that
# signs itself.
mkdir -p "$work/ca"
: > "$work/ca/index.txt"
echo 1000 > "$work/ca/serial"
cat > "$work/ca/ca.cnf" <<EOF
[ca]
default_ca = test
[test]
dir = $work/ca
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
EOF
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca/key.pem" -out "$work/ca/cert.pem" -days 2 \
  -subj "/CN=Quillon Test CA" 2>/dev/null
issue() {  # <name> <subjectAltName> <openssl ca validity options...>
  local name=$1 san=$2
  shift 2
  mkdir -p "$work/$name"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/$name/key.pem" -out "$work/$name/request.pem" \
    -subj "/CN=Kavrano $name" 2>/dev/null
  printf 'subjectAltName = %s\n' "$san" > "$work/$name/extensions.cnf"
  openssl ca -batch -config "$work/ca/ca.cnf" -cert "$work/ca/cert.pem" -keyfile "$work/ca/key.pem" \
    -extfile "$work/$name/extensions.cnf" -in "$work/$name/request.pem" -out "$work/$name/cert.pem" "$@" 2>/dev/null
}
issue valid IP:127.0.0.1 -days 2
issue otherhost DNS:kavrano.example.local -days 2
issue expired IP:127.0.0.1 -startdate 20240101000000Z -enddate 20240102000000Z
mkdir -p "$work/selfsigned"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/selfsigned/key.pem" -out "$work/selfsigned/cert.pem" \
  -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName = IP:127.0.0.1" 2>/dev/null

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

# GET /check against a stand-in with the certificate `name`; prints the status, a blank and the answer,
# then the number of API requests the stand-in saw.
check_against() {
  local name=$1 out="$work/standin-$1-$RANDOM.out"
  "$standin" --port 0 --session s1=Firma --tls "$work/$name" > "$out" 2>&1 &
  local standin_pid=$!
  pids+=("$standin_pid")
  local url=
  for _ in $(seq 1 100); do url=$(grep -o 'https://127.0.0.1:[0-9]*' "$out" || true); [ -n "$url" ] && break; sleep 0.05; done
  [ -n "$url" ] || fail "the stand-in did not start with $name: $(cat "$out")"
  printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": ["%s"]}' "$port" "$url" > "$work/service/config.json"
  curl -s -w '\n%{http_code}' -H "kvSessionId: s1" -H "kvPublicUrl: $url" "http://127.0.0.1:$port/check" \
    > "$work/answer"
  echo "$(tail -n 1 "$work/answer") $(head -n 1 "$work/answer")"
  curl -sk "$url/_requests"
  echo
  kill "$standin_pid"
}

expect_refused() {  # <certificate> <what the reason must contain>
  local result
  result=$(check_against "$1")
  case "$(head -n 1 <<<"$result")" in
    "400 \"Get \\\"https://127.0.0.1:"*"\\\": the server's TLS certificate was not accepted: "*"$2"*) ;;
    *) fail "$1: expected a refusal naming the certificate ($2), got: $result" ;;
  esac
  [ "$(tail -n 1 <<<"$result")" = 0 ] || fail "$1: the stand-in saw a request: $result"
}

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
result=$(check_against valid)
[ "$(head -n 1 <<<"$result")" = '200 "Abfrage an Rest API v.4.1 erfolgreich"' ] ||
  fail "a certificate from the trusted test CA was not accepted: $result"
expect_refused otherhost 'subject name'
expect_refused expired 'expired'
expect_refused selfsigned 'self-signed'
stop_service
echo "certificates checked as expected"
