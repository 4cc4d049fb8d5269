#!/usr/bin/env bash
# Makes the certificates of the TLS tests in <folder>, never anywhere else: a test CA (ca/cert.pem) and, each
# in a folder of its own with cert.pem and key.pem, certificates for 127.0.0.1 from that CA that are valid
# (valid/), for another host name (otherhost/) and expired (expired/), and one that signs itself (selfsigned/).
# Usage: make_certificates.sh <folder>
set -euo pipefail
work=$1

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
# wine matches a host against the common name and DNS names only, Windows and OpenSSL an IP address also
# against IP entries: certificates for 127.0.0.1 carry it in all three places.
issue() {  # <name> <host> <subjectAltName> <openssl ca validity options...>
  local name=$1 host=$2 san=$3
  shift 3
  mkdir -p "$work/$name"
  openssl req -new -newkey rsa:2048 -nodes -keyout "$work/$name/key.pem" -out "$work/$name/request.pem" \
    -subj "/CN=$host" 2>/dev/null
  printf 'subjectAltName = %s\n' "$san" > "$work/$name/extensions.cnf"
  openssl ca -batch -config "$work/ca/ca.cnf" -cert "$work/ca/cert.pem" -keyfile "$work/ca/key.pem" \
    -extfile "$work/$name/extensions.cnf" -in "$work/$name/request.pem" -out "$work/$name/cert.pem" "$@" 2>/dev/null
}
issue valid 127.0.0.1 'IP:127.0.0.1, DNS:127.0.0.1' -days 2
issue otherhost kavrano.example.local DNS:kavrano.example.local -days 2
issue expired 127.0.0.1 'IP:127.0.0.1, DNS:127.0.0.1' -startdate 20240101000000Z -enddate 20240102000000Z
mkdir -p "$work/selfsigned"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/selfsigned/key.pem" -out "$work/selfsigned/cert.pem" \
  -days 2 -subj "/CN=127.0.0.1" -addext "subjectAltName = IP:127.0.0.1, DNS:127.0.0.1" 2>/dev/null

