#!/usr/bin/env bash
# The Windows build installed and started under wine's service control manager from a folder with blanks
# and umlauts, answering HTTP on its configured port to a client on the Linux side.
# With the Linux stand-in Kavrano it also stores an upload into a tenant folder with umlauts and into a
# network share, refuses a read-only destination and stores nothing for a Kavrano answer cut off.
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
    # Notepad shows the guide's umlauts and line breaks only with a byte-order mark and CRLF.
    [ "$(head -c 3 "$folder/README.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt has no UTF-8 BOM"
    [ "$(grep -c $'\r$' "$folder/README.txt")" = "$(wc -l <"$folder/README.txt")" ] || fail "README.txt has lines without CRLF"
    ;;
  *) cp "$built" "$exe" ;;
esac

tenant_folder="$WINEPREFIX/drive_c/Ablage Müller ß $$"
catch_all=
mkdir -p "$tenant_folder"
work=$(mktemp -d)
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  rm -rf "$work" "$tenant_folder" ${catch_all:+"$catch_all"}
  rm -f "$WINEPREFIX/dosdevices/unc/quillonsrv/ablage"
  "$wine_run" "$exe" stop >/dev/null 2>&1 || true
  "$wine_run" "$exe" uninstall >/dev/null 2>&1 || true
  rm -rf "$folder"
  end_own_wine_prefix
}
trap cleanup EXIT

[ -x "$standin" ] || fail "no Linux stand-in Kavrano at $standin (build the linux preset first)"
# w2 to w4 are tenants in a "network share"; wcut and wsplit answer a login record cut off on the way.
"$standin" --port 0 --session "w1=Mandant Ä" --session "w2=Freigabe" --session "w3=Freigabe Lang" \
  --session "w4=Freigabe Schräg" --session "wcut=Mandant Ä" --cut "wcut=length" \
  --session "wsplit=Mandant Ä" --cut "wsplit=split" > "$work/standin.out" &
standin_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
kavrano=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/standin.out") || fail "stand-in did not start"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# wine serves \\quillonsrv\ablage from dosdevices/unc/quillonsrv/ablage: a link to a folder of ours.
share="$work/share"
mkdir -p "$share/Firma" "$share/Lang" "$share/Schräg" "$WINEPREFIX/dosdevices/unc/quillonsrv"
ln -sfn "$share" "$WINEPREFIX/dosdevices/unc/quillonsrv/ablage"
catch_all="$WINEPREFIX/drive_c/Alle Mandanten $$"
mkdir -p "$catch_all"
example=
[ -f "$folder/config.example.json" ] && example="$folder/config.example.json"
# As an administrator would: the package's example (where there is one) with this machine's tenants,
# folders, port and Kavrano.
python3 - "$example" "$folder/config.json" "C:\\$(basename "$tenant_folder")" "$port" "$kavrano" \
  "C:\\$(basename "$catch_all")" <<'EOF'
import json, sys
example, target, path, port, kavrano, catch_all = sys.argv[1:]
config = json.load(open(example, encoding='utf-8')) if example else {'Storages': [{}]}
config['Storages'][0].update({'Mandant': 'Mandant Ä', 'Path': path})
config['Storages'] += [
    {'Mandant': 'Freigabe', 'Path': r'\\quillonsrv\ablage\Firma'},
    {'Mandant': 'Freigabe Lang', 'Path': r'\\?\UNC\quillonsrv\ablage\Lang'},
    {'Mandant': 'Freigabe Schräg', 'Path': '//quillonsrv/ablage/Schräg/'},
    {'Mandant': '', 'Path': catch_all},
]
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

# Tenant folders on a network share, in the short, the long and the slash form: the files arrive on the
# share, and nothing lands on drive C: under the share's name.
for tenant in 'w2 Firma' 'w3 Lang' 'w4 Schräg'; do
  set -- $tenant
  answer=$(curl -s -H "kvSessionId: $1" -H "kvPublicUrl: $kavrano" -F "file=@$work/local.pdf;filename=Freigabe.pdf" \
    "http://127.0.0.1:$port/upload")
  [ "$answer" = '"Datei Freigabe.pdf wurde abgelegt"' ] || fail "upload to the share's $2 answered $answer"
  cmp -s "$work/local.pdf" "$share/$2/Freigabe.pdf" || fail "the file is not on the share's $2: $(ls "$share/$2")"
done
[ ! -e "$WINEPREFIX/drive_c/quillonsrv" ] || fail "a share's upload landed on drive C:"

# A login record cut off short of its Content-Length or inside a chunk is a failed query: nothing is stored,
# not even in the catch-all folder of the empty tenant. (A whole record without the last chunk, which the
# Linux build refuses too, is taken as it is by wine's WinHTTP; see the session query's tests.)
for cut in wcut wsplit; do
  answer=$(curl -s -H "kvSessionId: $cut" -H "kvPublicUrl: $kavrano" -F "file=@$work/local.pdf;filename=Abgeschnitten.pdf" \
    "http://127.0.0.1:$port/upload")
  case "$answer" in
    '"Get \"'"$kavrano"'/kvapi/v4/KAV/Login\": '*) ;;
    *) fail "upload with the cut answer of $cut answered $answer" ;;
  esac
  answer=$(curl -s -o /dev/null -w '%{http_code}' -H "kvSessionId: $cut" -H "kvPublicUrl: $kavrano" "http://127.0.0.1:$port/check")
  [ "$answer" = 400 ] || fail "check with the cut answer of $cut answered $answer"
done
[ -z "$(ls "$catch_all")" ] || fail "a cut answer stored $(ls "$catch_all")"
[ ! -e "$tenant_folder/Abgeschnitten.pdf" ] || fail "a cut answer stored Abgeschnitten.pdf"

# A read-only destination is refused at once and stays as it was (wine shows a file without write bits as
# read-only).
printf 'geschützt' > "$tenant_folder/Geschützt.pdf"
chmod a-w "$tenant_folder/Geschützt.pdf"
started=$(date +%s%N)
status=$(curl -s -o "$work/readonly.answer" -w '%{http_code}' "${session[@]}" \
  -F "file=@$work/local.pdf;filename=Geschützt.pdf" "http://127.0.0.1:$port/upload")
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
[ "$status $(cat "$work/readonly.answer")" = '500 {"message":"Internal Server Error"}' ] ||
  fail "upload over a read-only file answered $status $(cat "$work/readonly.answer")"
[ "$took_ms" -lt 1000 ] || fail "upload over a read-only file took $took_ms ms"
[ "$(cat "$tenant_folder/Geschützt.pdf")" = geschützt ] || fail "the read-only file changed"
[ "$(stat -c %a "$tenant_folder/Geschützt.pdf")" = 444 ] || fail "the read-only file's mode is $(stat -c %a "$tenant_folder/Geschützt.pdf")"
chmod u+w "$tenant_folder/Geschützt.pdf"
rm -f "$tenant_folder/Geschützt.pdf"

# Concurrent uploads of one name: every one is stored, and one whole content stays.
for i in $(seq 1 16); do
  head -c $((4096 + i)) /dev/zero | tr '\0' "$(printf '\\%03o' $((96 + i)))" > "$work/same$i.bin"
  curl -s "${session[@]}" -F "file=@$work/same$i.bin;filename=Gleich.bin" "http://127.0.0.1:$port/upload" \
    > "$work/same$i.answer" &
done
wait $(jobs -p | grep -v "^$standin_pid\$") 2>/dev/null || true
for i in $(seq 1 16); do
  [ "$(cat "$work/same$i.answer")" = '"Datei Gleich.bin wurde abgelegt"' ] || fail "concurrent upload $i answered $(cat "$work/same$i.answer")"
done
stayed=0
for i in $(seq 1 16); do cmp -s "$work/same$i.bin" "$tenant_folder/Gleich.bin" && stayed=1; done
[ "$stayed" = 1 ] || fail "Gleich.bin is none of the uploaded contents"
rm -f "$tenant_folder/Gleich.bin"

for name in 'a:b.txt' 'CON.txt' 'x?.txt' 'ends.' 'COM¹.txt' 'lpt³' 'Angebot.0123456789abcdef.tmp' 'v.txt.0123456789ABCDEF.TMP'; do
  answer=$(curl -s "${session[@]}" -F "file=@$work/local.pdf;filename=$name" "http://127.0.0.1:$port/upload")
  [ "$answer" = "\"Ungültiger Dateiname $name\"" ] || fail "name $name answered $answer"
done
[ "$(ls "$tenant_folder")" = 'Prüfbericht März.pdf' ] || fail "unexpected files: $(ls "$tenant_folder")"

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
for _ in $(seq 1 50); do grep -q held "$work/held.out" && break; sleep 0.1; done
grep -q held "$work/held.out" || fail "the kept-alive clients did not get their answers: $(cat "$work/held.out")"
out=$(action restart) || fail "restart: $out"
answer=$(first_answer 50)
kill "$holder" 2>/dev/null || true
[ "$answer" = '{"message":"Not Found"}' ] || fail "no answer after a restart with kept-alive clients: '$answer'"

# A stop while an upload is still arriving: the upload is never completed and leaves nothing behind.
printf 'alt' > "$tenant_folder/Langsam.bin"
head -c $((8 * 1024 * 1024)) /dev/zero > "$work/slow.bin"
curl -s --limit-rate 200K "${session[@]}" -F "file=@$work/slow.bin;filename=Langsam.bin" \
  "http://127.0.0.1:$port/upload" > /dev/null 2>&1 &
slow_upload=$!
for _ in $(seq 1 100); do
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
