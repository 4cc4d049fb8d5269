#!/usr/bin/env bash
# The Windows Installer package under wine's msiexec, silently, as fleet tools run it: an install with a
# prepared configuration into a folder with a blank and an umlaut, the same install again, an upgrade from
# a package of a lower version, a rebuild of the same version and a refused downgrade, the removal (also after
# a removal by hand), failed installs that roll back (a missing CONFIGFILE, a configuration the service cannot
# read, a port another copy holds) and the takeover of a service installed by hand.
# Usage: msi_test.sh <package.msi> <the .wxs> <folder with the package's files> <kavrano-standin built for Linux>
set -euo pipefail
msi=$1
wxs=$2
stage=$3
standin=$4
loader=/usr/lib/wine/wine64
# Without address space randomisation, which every process the installer starts inherits (its custom
# actions start the executable): with it, wine now and then fails a start because something already sits
# where it maps its shared data, as cmake/wine-run says.
no_aslr=()
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr=(setarch "$(uname -m)" -R)

. "$(dirname "$0")/wine_prefix.sh"

work=$(mktemp -d)
standin_pid=
by_hand="$WINEPREFIX/drive_c/Quillon von Hand $$"
folder_name="Quillon Paket ä $$"
folder="$WINEPREFIX/drive_c/$folder_name"
tenant="$WINEPREFIX/drive_c/Ablage Paket $$"
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  [ -x "$folder/quillon-addin-srv.exe" ] && "$loader" "$folder/quillon-addin-srv.exe" stop >/dev/null 2>&1
  [ -x "$folder/quillon-addin-srv.exe" ] && "$loader" "$folder/quillon-addin-srv.exe" uninstall >/dev/null 2>&1
  if [ -x "$by_hand/quillon-addin-srv.exe" ]; then
    "$loader" "$by_hand/quillon-addin-srv.exe" uninstall >/dev/null 2>&1
  fi
  rm -rf "$work" "$folder" "$tenant" "$WINEPREFIX/drive_c/Quillon Fehlschlag $$" "$by_hand"
  end_own_wine_prefix
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log:" >&2; grep -a 'Quillon:\|Return value 3\|error' "$log" >&2 || true; }
  done
  exit 1
}

# msiexec with the arguments given and a verbose log in $work/<name>.log; its exit status.
# Windows command lines and the log's paths carry the umlaut: wine reads its arguments as UTF-8 here.
msiexec() {
  local name=$1
  shift
  local status=0
  LC_ALL=C.UTF-8 "${no_aslr[@]}" "$loader" msiexec "$@" /qn /l*v "Z:$work/$name.log" </dev/null >/dev/null 2>&1 || status=$?
  return $status
}
# The services (or event-log sources) of this program registered since the test began, one name a line:
# other tests may have left their own in a shared prefix.
registered() {
  "$loader" reg query "$1" 2>/dev/null | tr -d '\r' | grep -ao 'QuillonAddInSrv ([0-9a-f]*)' | LC_ALL=C sort || true
}
services_before=$(registered 'HKLM\System\CurrentControlSet\Services')
sources_before=$(registered 'HKLM\System\CurrentControlSet\Services\EventLog\Application')
services() {
  LC_ALL=C comm -13 <(printf '%s\n' "$services_before") <(registered 'HKLM\System\CurrentControlSet\Services') | grep . || true
}
event_sources() {
  LC_ALL=C comm -13 <(printf '%s\n' "$sources_before") \
    <(registered 'HKLM\System\CurrentControlSet\Services\EventLog\Application') | grep . || true
}
answer() { curl -s --max-time 2 "$@" || true; }
# Asks until the service answers, for at most 20 s.
first_answer() {
  local got=
  for _ in $(seq 1 100); do
    got=$(answer "http://127.0.0.1:$port/nowhere")
    [ -n "$got" ] && break
    sleep 0.2
  done
  printf '%s' "$got"
}

[ -f "$msi" ] || fail "no package $msi: build the windows preset first"
"$standin" --port 0 --session "p1=Mandant Paket" >"$work/standin.out" &
standin_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
kavrano=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/standin.out") || fail "stand-in did not start"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tenant"
prepared="$WINEPREFIX/drive_c/vorbereitet $$.json"
printf '{"Storages": [{"Mandant": "Mandant Paket", "Path": "C:\\\\%s"}], "PortExtension": %s, "KavranoUrls": ["%s"]}' \
  "$(basename "$tenant")" "$port" "$kavrano" >"$prepared"

# A package of a lower version, with an executable that differs from the new one.
mkdir -p "$work/older"
cp "$stage"/* "$work/older/"
printf 'older build' >>"$work/older/quillon-addin-srv.exe"
(cd "$work/older" && wixl -a x64 -D Version=0.0.1 -D Exe=quillon-addin-srv.exe -D Guide=README.txt \
  -D Example=config.example.json -D Actions=quillon-msi-actions.dll -o "$work/older.msi" "$wxs" >/dev/null 2>&1) ||
  fail "wixl could not build the older package"
older_msi="Z:$work/older.msi"
new_msi="Z:$(readlink -f "$msi")"

# A silent install with CONFIGFILE: the files, the configuration, the service with the folder's identity,
# running, answering and storing an upload.
msiexec install /i "$older_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\" ||
  fail "the install failed"
[ "$(ls "$folder" | LC_ALL=C sort | grep -v -e '^extension.zip$' -e '^log.log$' | tr '\n' ' ')" = \
  'README.txt config.example.json config.json quillon-addin-srv.exe ' ] || fail "the folder holds: $(ls "$folder")"
cmp -s "$prepared" "$folder/config.json" || fail "config.json is not the prepared file"
service=$(services)
[ "$(printf '%s\n' "$service" | grep -c .)" = 1 ] || fail "registered services: '$service'"
# The identity the executable itself gives its folder, which its install action names when the service exists.
own=$("$loader" "$folder/quillon-addin-srv.exe" install 2>&1 | tr -d '\r' | grep -ao 'QuillonAddInSrv ([0-9a-f]*)' | head -1)
[ "$service" = "$own" ] || fail "the package registered '$service', the executable's own identity is '$own'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the installed service does not answer on $port"
session=(-H "kvSessionId: p1" -H "kvPublicUrl: $kavrano")
got=$(answer "${session[@]}" "http://127.0.0.1:$port/check")
[ "$got" = '"Abfrage an Rest API v.4.1 erfolgreich"' ] || fail "GET /check answered $got"
printf 'Paket %s\n' "$$" >"$work/upload.pdf"
got=$(answer "${session[@]}" -F "file=@$work/upload.pdf;filename=Paketbericht.pdf" "http://127.0.0.1:$port/upload")
[ "$got" = '"Datei Paketbericht.pdf wurde abgelegt"' ] || fail "the upload answered $got"
cmp -s "$work/upload.pdf" "$tenant/Paketbericht.pdf" || fail "the upload was not stored"
grep -aq 'Quillon: quillon-addin-srv.exe install done' "$work/install.log" || fail "the log does not show the install action"
# Programs and Features names the folder.
# (wine's reg prints the umlaut in a code page of its own: the line is matched without it)
location=$("$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
  tr -d '\r' | LC_ALL=C grep -a "InstallLocation" | LC_ALL=C grep -a "C:.Quillon Paket . $$.$" || true)
[ -n "$location" ] || fail "no InstallLocation names C:\\$folder_name"
if grep -aq 'QUILLON_NOTE' "$work/install.log"; then fail "the log notes a missing CONFIGFILE that was given"; fi

# The same install again changes nothing: the files and the running service stay as they are.
before=$(stat -c '%Y %s' "$folder/quillon-addin-srv.exe" "$folder/extension.zip")
msiexec again /i "$older_msi" || fail "the same install again failed"
[ "$(stat -c '%Y %s' "$folder/quillon-addin-srv.exe" "$folder/extension.zip")" = "$before" ] ||
  fail "the same install again changed the files or restarted the service"
[ "$(services)" = "$service" ] || fail "after the same install again: '$(services)'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service stopped answering"

# An upgrade: the new executable, started again, in the same folder under the same identity; the
# administrator's configuration and the log stay.
printf '[INFO]: 01-01-2026 00:00:00 - vor dem Upgrade\n' >>"$folder/log.log"
cp "$folder/log.log" "$work/log.before"
zip_before=$(stat -c %Y "$folder/extension.zip")
sleep 1
msiexec upgrade /i "$new_msi" || fail "the upgrade failed"
cmp -s "$stage/quillon-addin-srv.exe" "$folder/quillon-addin-srv.exe" || fail "the upgrade left the older executable"
cmp -s "$prepared" "$folder/config.json" || fail "the upgrade changed config.json"
head -c "$(stat -c %s "$work/log.before")" "$folder/log.log" | cmp -s - "$work/log.before" || fail "the upgrade changed log.log"
[ "$(services)" = "$service" ] || fail "after the upgrade: '$(services)', before: '$service'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the upgraded service does not answer"
[ "$(stat -c %Y "$folder/extension.zip")" -gt "$zip_before" ] || fail "the service was not started again after the upgrade"
grep -aq 'QUILLON_NOTE.*No CONFIGFILE given' "$work/upgrade.log" || fail "the log does not say that no CONFIGFILE was given"

# A rebuild of the same version (another package code) replaces the installed one as an upgrade does,
# rather than installing a second product beside it.
version=$(basename "$msi" | sed -n 's/^quillon-addin-srv-\(.*\)-windows-x64\.msi$/\1/p')
[ -n "$version" ] || fail "no version in the package's name $(basename "$msi")"
mkdir -p "$work/rebuild"
cp "$stage"/* "$work/rebuild/"
(cd "$work/rebuild" && wixl -a x64 -D Version="$version" -D Exe=quillon-addin-srv.exe -D Guide=README.txt \
  -D Example=config.example.json -D Actions=quillon-msi-actions.dll -o "$work/rebuild.msi" "$wxs" >/dev/null 2>&1) ||
  fail "wixl could not build the rebuild"
msiexec rebuild /i "Z:$work/rebuild.msi" || fail "the rebuild of the same version failed"
[ "$(services)" = "$service" ] || fail "after the rebuild: '$(services)', before: '$service'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after the rebuild"
products=$("$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
  LC_ALL=C grep -ac 'DisplayName.*Quillon Add-In Helper Service' || true)
[ "$products" = 1 ] || fail "after the rebuild $products products are installed"
# An older package over it is refused before anything is removed.
if msiexec downgrade /i "$older_msi"; then fail "an older package replaced the installed one"; fi
[ "$(services)" = "$service" ] || fail "after the refused downgrade: '$(services)'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after the refused downgrade"
cmp -s "$stage/quillon-addin-srv.exe" "$folder/quillon-addin-srv.exe" || fail "the refused downgrade changed the executable"

# The removal: no service, no event source, none of the package's files; the configuration and the log stay.
# The installed product is the rebuild now.
msiexec remove /x "Z:$work/rebuild.msi" || fail "the removal failed"
[ -z "$(services)" ] || fail "services left: $(services)"
[ -z "$(event_sources)" ] || fail "event-log sources left: $(event_sources)"
for file in quillon-addin-srv.exe README.txt config.example.json; do
  [ ! -e "$folder/$file" ] || fail "the removal left $file"
done
cmp -s "$prepared" "$folder/config.json" || fail "the removal did not keep config.json"
[ -s "$folder/log.log" ] || fail "the removal did not keep log.log"
[ -z "$(answer "http://127.0.0.1:$port/nowhere")" ] || fail "still answering after the removal"

# The guide's removal by hand (stop, uninstall) before the package's removal: a service that is gone is
# done, and the removal takes the package's files.
msiexec again_for_hand_removal /i "$new_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\" ||
  fail "the install before the removal by hand failed"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service installed again does not answer"
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1 || true
"$loader" "$folder/quillon-addin-srv.exe" uninstall </dev/null >"$work/uninstall.out" 2>&1 || true
[ -z "$(services)" ] || fail "the uninstall by hand left: $(services) ($(cat "$work/uninstall.out"))"
msiexec remove_after_hand /x "$new_msi" || fail "the removal after a removal by hand failed"
grep -aq 'Quillon: quillon-addin-srv.exe uninstall: the service is not installed; nothing to remove' \
  "$work/remove_after_hand.log" || fail "the log does not say that there was no service to remove"
for file in quillon-addin-srv.exe README.txt config.example.json; do
  [ ! -e "$folder/$file" ] || fail "the removal after a removal by hand left $file"
done

# A failure is the deployment tool's to see: a CONFIGFILE that is not there fails the install, the log
# says why, and nothing stays registered or installed.
failed="$WINEPREFIX/drive_c/Quillon Fehlschlag $$"
if msiexec failed /i "$new_msi" "CONFIGFILE=C:\\fehlt $$.json" "INSTALLDIR=C:\\$(basename "$failed")\\"; then
  fail "an install with a missing CONFIGFILE succeeded"
fi
grep -aq "Quillon: CONFIGFILE C:\\\\fehlt $$.json could not be copied" "$work/failed.log" || fail "the log does not say why"
[ -z "$(services)" ] || fail "a failed install left services: $(services)"
[ ! -e "$failed/quillon-addin-srv.exe" ] || fail "a failed install left its files"
# A configuration the service cannot read: its start fails at once, so the installation fails rather than
# report a dead service installed, with the service's own words from log.log, and leaves nothing registered.
unreadable="$WINEPREFIX/drive_c/unlesbar $$.json"
printf '{"Storages": [' >"$unreadable"
if msiexec unreadable /i "$new_msi" "CONFIGFILE=C:\\$(basename "$unreadable")" "INSTALLDIR=C:\\$(basename "$failed")\\"; then
  fail "an install whose service cannot read its configuration succeeded"
fi
grep -aq 'Quillon: quillon-addin-srv.exe start: the service ended with status 1' "$work/unreadable.log" ||
  fail "the log does not say that the service ended"
grep -aq 'Quillon: quillon-addin-srv.exe start: log.log: .*Fehler beim Lesen des config.json' "$work/unreadable.log" ||
  fail "the log does not give the service's own reason"
[ -z "$(services)" ] || fail "the install with an unreadable configuration left services: $(services)"
[ ! -e "$failed/quillon-addin-srv.exe" ] || fail "the install with an unreadable configuration left its files"

# A copy that an administrator installed by hand in another folder holds the port: the installation fails,
# names that copy, and leaves it running.
other_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$by_hand"
cp "$stage/quillon-addin-srv.exe" "$by_hand/"
printf 'by hand' >>"$by_hand/quillon-addin-srv.exe"
printf '{"Storages": [], "PortExtension": %s}' "$other_port" >"$by_hand/config.json"
"$loader" "$by_hand/quillon-addin-srv.exe" install </dev/null >"$work/by_hand.out" 2>&1 ||
  fail "the service could not be registered by hand: $(cat "$work/by_hand.out")"
"$loader" "$by_hand/quillon-addin-srv.exe" start </dev/null >>"$work/by_hand.out" 2>&1 || true
hand_service=$(services)
[ "$(printf '%s\n' "$hand_service" | grep -c .)" = 1 ] || fail "registered by hand: '$hand_service' ($(cat "$work/by_hand.out"))"
port=$other_port
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service started by hand does not answer ($(cat "$work/by_hand.out"))"
same_port="$WINEPREFIX/drive_c/gleicher Port $$.json"
printf '{"Storages": [], "PortExtension": %s}' "$other_port" >"$same_port"
rm -rf "$failed"
if msiexec taken /i "$new_msi" "CONFIGFILE=C:\\$(basename "$same_port")" "INSTALLDIR=C:\\$(basename "$failed")\\"; then
  fail "an install whose port another copy holds succeeded"
fi
grep -aq "Quillon: quillon-addin-srv.exe start: port $other_port is in use already" "$work/taken.log" ||
  fail "the log does not say that the port is taken"
grep -aq "Quillon: quillon-addin-srv.exe start: another copy of the service listens there: Quillon Add-In Helper Service (.*) from C:.Quillon von Hand $$.quillon-addin-srv.exe" \
  "$work/taken.log" || fail "the log does not name the copy that holds the port"
[ "$(services)" = "$hand_service" ] || fail "after the install on a taken port: '$(services)', before: '$hand_service'"
[ ! -e "$failed/quillon-addin-srv.exe" ] || fail "the install on a taken port left its files"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the copy installed by hand stopped answering"

# The package installed into that folder takes its service over: the package's executable, registered and
# started under the folder's identity, with the administrator's configuration.
msiexec takeover /i "$new_msi" "INSTALLDIR=C:\\$(basename "$by_hand")\\" || fail "the install over a service installed by hand failed"
grep -aq 'Quillon: quillon-addin-srv.exe install: .*already exists' "$work/takeover.log" ||
  fail "the log does not show the install action meeting the service"
grep -aq "the folder's service is registered already; the package takes it over" "$work/takeover.log" ||
  fail "the log does not say the service was taken over"
grep -aq "Quillon: the service runs and answers on port $other_port" "$work/takeover.log" ||
  fail "the log does not say the service answers"
cmp -s "$stage/quillon-addin-srv.exe" "$by_hand/quillon-addin-srv.exe" || fail "the takeover left the executable installed by hand"
[ "$(services)" = "$hand_service" ] || fail "after the takeover: '$(services)', before: '$hand_service'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service taken over does not answer"
msiexec remove_taken_over /x "$new_msi" || fail "the removal of the service taken over failed"
[ -z "$(services)" ] || fail "services left after the removal of the service taken over: $(services)"
echo "the package installs, upgrades and removes the service"
