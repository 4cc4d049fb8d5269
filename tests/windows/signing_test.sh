#!/usr/bin/env bash
# Code signing as the build does it (cmake/sign, run after every link of the executable): with a
# certificate the file carries an Authenticode signature that verifies against its issuer and still runs;
# a wrong password fails the build and leaves the file as it was; without a certificate the build says so
# once and changes nothing. The certificate is a throw-away one made here; nothing is timestamped.
# The MSI is signed by the same step and verified the same way.
# Usage: signing_test.sh <quillon-addin-srv.exe> <wine-run> <the .msi>
set -euo pipefail
built=$1
wine_run=$2
msi=$3
sign="$(cd "$(dirname "$0")/../.." && pwd)/cmake/sign"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"

# A certification authority and a code-signing certificate it issues, for this run only.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Quillon Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Quillon Test Signer" 2>/dev/null
printf 'extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 \
  -extfile signer.ext 2>/dev/null
password="Geheimnis-$$-$RANDOM"
export password
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 -passout env:password

verified() { osslsigncode verify -CAfile ca.pem -in "$1" >verify.out 2>&1; }

# Without a certificate: the file as it was, and the build's one line says so.
cp "$built" unsigned.exe
out=$(env -u QUILLON_SIGNING_CERTIFICATE -u QUILLON_SIGNING_PASSWORD bash "$sign" unsigned.exe 2>&1)
[ -z "$out" ] || fail "without a certificate, signing a file printed: $out"
out=$(env -u QUILLON_SIGNING_CERTIFICATE bash "$sign" --say-whether 2>&1)
[ "$out" = "sign: the Windows files are not signed (QUILLON_SIGNING_CERTIFICATE names no code-signing certificate)" ] ||
  fail "without a certificate the build says: $out"
cmp -s "$built" unsigned.exe || fail "the file changed without a certificate"
if verified unsigned.exe; then fail "an unsigned file verified: $(cat verify.out)"; fi

# A wrong password: the build fails, the file stays as it was.
cp "$built" wrong.exe
if QUILLON_SIGNING_CERTIFICATE=signer.p12 QUILLON_SIGNING_PASSWORD=falsch bash "$sign" wrong.exe >wrong.out 2>&1; then
  fail "signing with a wrong password succeeded: $(cat wrong.out)"
fi
cmp -s "$built" wrong.exe || fail "a failed signing changed the file"

# With the certificate: signed, verified against the issuer, the password in no output, and it still runs.
cp "$built" signed.exe
QUILLON_SIGNING_CERTIFICATE=signer.p12 QUILLON_SIGNING_PASSWORD=$password bash "$sign" signed.exe >signed.out 2>&1 ||
  fail "signing failed: $(cat signed.out)"
verified signed.exe || fail "the signature does not verify: $(cat verify.out)"
grep -q "Quillon Test Signer" verify.out || fail "signed by someone else: $(cat verify.out)"
if grep -qF "$password" signed.out verify.out; then fail "the password was printed"; fi
out=$("$wine_run" ./signed.exe frobnicate 2>&1 || true)
[[ "$out" == *'Valid actions: ["start" "stop" "restart" "install" "uninstall"]'* ]] || fail "the signed program does not run: $out"

cp "$msi" signed.msi
if verified signed.msi; then fail "the MSI is signed already without a certificate"; fi
QUILLON_SIGNING_CERTIFICATE=signer.p12 QUILLON_SIGNING_PASSWORD=$password bash "$sign" signed.msi >signed.out 2>&1 ||
  fail "signing the MSI failed: $(cat signed.out)"
verified signed.msi || fail "the MSI's signature does not verify: $(cat verify.out)"
echo "signed with the given certificate only"
