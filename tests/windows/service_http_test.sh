#!/usr/bin/env bash
# The Windows build installed and started under wine's service control manager from a folder with blanks
# and umlauts, answering HTTP on its configured port to a client on the Linux side.
# Usage: service_http_test.sh <quillon-addin-srv.exe> <wine-run>
set -euo pipefail
built=$1
wine_run=$2
server=/usr/lib/wine/wineserver64

own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/quillon-wine.XXXXXX)
  export WINEPREFIX
  own_prefix=1
  WINEDEBUG=-all /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  "$server" -w
fi

folder="$WINEPREFIX/drive_c/Quillon Dienst Prüfung ä $$"
exe="$folder/quillon-addin-srv.exe"
mkdir -p "$folder"
cp "$built" "$exe"

cleanup() {
  "$wine_run" "$exe" stop >/dev/null 2>&1 || true
  "$wine_run" "$exe" uninstall >/dev/null 2>&1 || true
  rm -rf "$folder"
  if [ -n "$own_prefix" ]; then
    "$server" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"Storages": [], "PortExtension": %s}' "$port" > "$folder/config.json"

fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$wine_run" "$exe" install 2>&1) || fail "install: $out"
[ -z "$out" ] || fail "install printed: $out"
out=$("$wine_run" "$exe" start 2>&1) || fail "start: $out"
[ -z "$out" ] || fail "start printed: $out"

answer=
for _ in $(seq 1 200); do
  answer=$(curl -s --max-time 2 "http://127.0.0.1:$port/nowhere" || true)
  [ -n "$answer" ] && break
  sleep 0.1
done
[ "$answer" = '{"message":"Not Found"}' ] || fail "no answer from the service on port $port: '$answer'"

status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/check")
[ "$status" = 500 ] || fail "GET /check answered $status"

[ -f "$folder/extension.zip" ] || fail "no extension.zip beside the service"
manifest=$(unzip -p "$folder/extension.zip" extension.json)
case "$manifest" in
  *"\"Webservice\": \"http://127.0.0.1:$port\""*) ;;
  *) fail "manifest does not name port $port: $manifest" ;;
esac

out=$("$wine_run" "$exe" stop 2>&1) || fail "stop: $out"
[ -z "$out" ] || fail "stop printed: $out"
if curl -s --max-time 2 "http://127.0.0.1:$port/nowhere" >/dev/null; then fail "still answering after stop"; fi
out=$("$wine_run" "$exe" uninstall 2>&1) || fail "uninstall: $out"
[ -z "$out" ] || fail "uninstall printed: $out"
echo "service under wine answered on port $port"
