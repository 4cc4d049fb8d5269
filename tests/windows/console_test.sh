#!/usr/bin/env bash
# Run in a console window, as the guide recommends for seeing errors, the service's texts show "©" and
# umlauts whatever the console's code page. A pseudo-terminal stands in for the window: wine's console
# passes what the program writes on to it, so UTF-8 bytes written as such come out as "Â©".
# Usage: console_test.sh <quillon-addin-srv.exe>
set -euo pipefail
built=$1
loader=/usr/lib/wine/wine64

. "$(dirname "$0")/wine_prefix.sh"
export WINEDEBUG=-all

fail() { echo "FAIL: $*" >&2; exit 1; }
name="Konsole Prüfung $$"
folder="$WINEPREFIX/drive_c/$name"
work=$(mktemp -d)
cleanup() {
  pkill -f "$name" 2>/dev/null || true
  rm -rf "$work" "$folder"
  end_own_wine_prefix
}
trap cleanup EXIT
mkdir -p "$folder"
cp "$built" "$folder/quillon-addin-srv.exe"

# What the console showed, without the terminal's cursor movements.
shown() { sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$1" | tr -d '\r'; }
# Runs the service in a console for at most $2 seconds, until $3 shows.
in_console() {
  local out=$work/$1.out
  LANG=C.UTF-8 script -qfc "$loader 'C:\\$name\\quillon-addin-srv.exe'" "$out" >/dev/null 2>&1 &
  local terminal=$!
  for _ in $(seq 1 $(($2 * 10))); do
    shown "$out" 2>/dev/null | grep -q "$3" && break
    sleep 0.1
  done
  pkill -f "$name" 2>/dev/null || true
  wait "$terminal" 2>/dev/null || true
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": []}' "$port" > "$folder/config.json"
in_console banner 30 "Webservice gestartet"
shown "$work/banner.out" | grep -q "Quillon Add-In Helper Service v.* | © [0-9]\{4\}" ||
  fail "the banner reads: $(shown "$work/banner.out" | grep -a 'Service v' || cat -v "$work/banner.out")"

# Without a configuration the folder's name, umlaut and all, is in the error the console shows.
rm -f "$folder/config.json"
in_console error 30 "Not Found in"
# (The console is 80 columns wide: the line may break after the folder's first words.)
shown "$work/error.out" | grep -q 'Not Found in \["C:.Konsole Prüfung' ||
  fail "the error reads: $(shown "$work/error.out" | grep -a 'Not Found' || cat -v "$work/error.out")"
echo "the console shows the service's texts as written"
