#!/usr/bin/env bash
# The Windows build installed and started under wine's service control manager from a folder with blanks
# and umlauts, answering HTTP on its configured port to a client on the Linux side, storing an upload with
# the Linux stand-in Kavrano, restarting while clients keep connections and stopping during an upload.
# What the endpoints do with names, folders, shares and Kavrano's answers is the system suite's
# (SystemSuiteUnderWine): the same cases for both builds, against a console run. This one is what only
# the control manager shows.
# Given the release zip instead of the .exe, it runs all of that from the unpacked package, with a config.json
# made from the package's example.
# Usage: service_http_test.sh <quillon-addin-srv.exe or the release zip> <wine-run> <kavrano-standin built for Linux>
#        [the .exe the zip must hold]
set -euo pipefail
built=$1
wine_run=$2
standin=$3

. "$(dirname "$0")/wine_prefix.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
# A control action's output, without what wine itself reports on the way (the first program of a prefix
# that has no display meets "The explorer process failed to start."): an action that works prints nothing.
action() {
  local out status=0
  out=$("$wine_run" "$exe" "$1" 2>&1) || status=$?
  printf '%s' "$out" | grep -vE '^[0-9a-f]{4}:err:(winediag|systray):' || true
  return $status
}

folder="$WINEPREFIX/drive_c/Quillon Dienst Prüfung ä $$"
exe="$folder/quillon-addin-srv.exe"
mkdir -p "$folder"
case "$built" in
  *.zip)
    [ -f "$built" ] || fail "no package $built: build the package target first"
    (cd "$(dirname "$built")" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match $built"
    unzip -q "$built" -d "$folder"
    [ "$(ls "$folder" | LC_ALL=C sort | tr '\n' ' ')" = 'README.txt config.example.json quillon-addin-srv.exe ' ] ||
      fail "the package holds: $(ls "$folder")"
    [ -z "${4:-}" ] || cmp -s "$4" "$exe" || fail "the package holds another build than $4: make the package target again"
    # The symbols stay with the team (quillon-addin-srv.exe.debug beside the build), not in the package.
    if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_'; then fail "the packaged exe carries debug sections"; fi
    # Notepad shows the guide's umlauts and line breaks only with a byte-order mark and CRLF; the example is
    # edited in Notepad too.
    [ "$(head -c 3 "$folder/README.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt has no UTF-8 BOM"
    for text in README.txt config.example.json; do
      [ "$(grep -c $'\r$' "$folder/$text")" = "$(wc -l <"$folder/$text")" ] || fail "$text has lines without CRLF"
    done
    ;;
  *) cp "$built" "$exe" ;;
esac

tenant_folder="$WINEPREFIX/drive_c/Ablage Müller ß $$"
mkdir -p "$tenant_folder"
work=$(mktemp -d)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  rm -rf "$work" "$tenant_folder"
  "$wine_run" "$exe" stop >/dev/null 2>&1 || true
  "$wine_run" "$exe" uninstall >/dev/null 2>&1 || true
  rm -rf "$folder"
  end_own_wine_prefix
}
trap cleanup EXIT

[ -x "$standin" ] || fail "no Linux stand-in Kavrano at $standin (build the linux preset first)"
"$standin" --port 0 --session "w1=Mandant Ä" > "$work/standin.out" &
standin_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
kavrano=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/standin.out") || fail "stand-in did not start"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
example=
[ -f "$folder/config.example.json" ] && example="$folder/config.example.json"
# As an administrator would: the package's example (where there is one) with this machine's tenants,
# folders, port and Kavrano.
python3 - "$example" "$folder/config.json" "C:\\$(basename "$tenant_folder")" "$port" "$kavrano" <<'EOF'
import json, sys
example, target, path, port, kavrano = sys.argv[1:]
config = json.load(open(example, encoding='utf-8')) if example else {'Storages': [{}]}
config['Storages'][0].update({'Mandant': 'Mandant Ä', 'Path': path})
config['PortExtension'] = int(port)
config['KavranoUrls'] = [kavrano]
json.dump(config, open(target, 'w', encoding='utf-8'), ensure_ascii=False, indent=2)
EOF

out=$(action install) || fail "install: $out"
[ -z "$out" ] || fail "install printed: $out"
out=$(action start) || fail "start: $out"
[ -z "$out" ] || fail "start printed: $out"

# The service's answer to a request for nothing, asked until one comes, at most $1 times.
first_answer() {
  local answer=
  for _ in $(seq 1 "$1"); do
    answer=$(curl -s --max-time 2 "http://127.0.0.1:$port/nowhere" || true)
    [ -n "$answer" ] && break
    sleep 0.1
  done
  printf '%s' "$answer"
}
answer=$(first_answer 200)
[ "$answer" = '{"message":"Not Found"}' ] || fail "no answer from the service on port $port: '$answer'"

session=(-H "kvSessionId: w1" -H "kvPublicUrl: $kavrano")
answer=$(curl -s "${session[@]}" "http://127.0.0.1:$port/check")
[ "$answer" = '"Abfrage an Rest API v.4.1 erfolgreich"' ] || fail "GET /check answered $answer"

printf 'Bericht %s\n' "$$" > "$work/local.pdf"
answer=$(curl -s "${session[@]}" -F "file=@$work/local.pdf;filename=Prüfbericht März.pdf" "http://127.0.0.1:$port/upload")
[ "$answer" = '"Datei Prüfbericht März.pdf wurde abgelegt"' ] || fail "upload answered $answer"
cmp -s "$work/local.pdf" "$tenant_folder/Prüfbericht März.pdf" || fail "stored file missing or different: $(ls "$tenant_folder")"

[ -f "$folder/extension.zip" ] || fail "no extension.zip beside the service"
manifest=$(unzip -p "$folder/extension.zip" extension.json)
case "$manifest" in
  *"\"Webservice\": \"http://127.0.0.1:$port\""*) ;;
  *) fail "manifest does not name port $port: $manifest" ;;
esac

# A restart while clients keep idle connections open binds its port again: the listener takes the port
# exclusively, and the old connections linger after the old process.
python3 - "$port" > "$work/held.out" 2>&1 <<'EOF' &
import socket, sys, time
held = []
for _ in range(3):
    connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    connection.sendall(b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    connection.recv(4096)
    held.append(connection)
print("held", flush=True)
time.sleep(30)
EOF
holder=$!
for _ in $(seq 1 300); do grep -q held "$work/held.out" && break; sleep 0.1; done
grep -q held "$work/held.out" || fail "the kept-alive clients did not get their answers: $(cat "$work/held.out")"
out=$(action restart) || fail "restart: $out"
answer=$(first_answer 200)
kill "$holder" 2>/dev/null || true
[ "$answer" = '{"message":"Not Found"}' ] || fail "no answer after a restart with kept-alive clients: '$answer'"

# A stop while an upload is still arriving: the upload is never completed and leaves nothing behind.
printf 'alt' > "$tenant_folder/Langsam.bin"
head -c $((8 * 1024 * 1024)) /dev/zero > "$work/slow.bin"
curl -s --limit-rate 200K "${session[@]}" -F "file=@$work/slow.bin;filename=Langsam.bin" \
  "http://127.0.0.1:$port/upload" > /dev/null 2>&1 &
slow_upload=$!
for _ in $(seq 1 300); do
  ls "$tenant_folder" | grep -q '\.tmp$' && break
  sleep 0.1
done
ls "$tenant_folder" | grep -q '\.tmp$' || fail "the slow upload's temporary file never appeared: $(ls "$tenant_folder")"

out=$(action stop) || fail "stop: $out"
[ -z "$out" ] || fail "stop printed: $out"
kill "$slow_upload" 2>/dev/null || true
leftover=$(ls "$tenant_folder" | grep '\.tmp$' || true)
[ -z "$leftover" ] || fail "a stop left $leftover"
[ "$(cat "$tenant_folder/Langsam.bin")" = alt ] || fail "the stop changed Langsam.bin"
if curl -s --max-time 2 "http://127.0.0.1:$port/nowhere" >/dev/null; then fail "still answering after stop"; fi
out=$(action uninstall) || fail "uninstall: $out"
[ -z "$out" ] || fail "uninstall printed: $out"
echo "service under wine answered on port $port"
