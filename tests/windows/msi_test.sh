#!/usr/bin/env bash
# The Windows Installer package under wine's msiexec, silently, as fleet tools run it: an install with a
# prepared configuration into a folder with a blank and an umlaut, the same install again, an upgrade from
# a package of a lower version, a rebuild of the same version and a refused downgrade, the removal (also after
# a removal by hand), failed installs that roll back (a missing CONFIGFILE, a configuration the service cannot
# read, a port another copy holds, a service that never answers) and the takeover of a service installed by
# hand; upgrades that cannot work or whose start fails, which leave the earlier version running; repairs.
# Usage: msi_test.sh <package.msi> <the .wxs> <folder with the package's files> <kavrano-standin built for Linux>
#        <a service executable that never answers (silent_service.exe)>
set -euo pipefail
msi=$1
wxs=$2
stage=$3
standin=$4
silent=$5
loader=/usr/lib/wine/wine64
# Without address space randomisation, which every process the installer starts inherits (its custom
# actions start the executable): with it, wine now and then fails a start because something already sits
# where it maps its shared data, as cmake/wine-run says.
no_aslr=()
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr=(setarch "$(uname -m)" -R)

. "$(dirname "$0")/wine_prefix.sh"
. "$(dirname "$0")/msi_common.sh"

work=$(mktemp -d)
standin_pid=
holder_pid=
by_hand="$WINEPREFIX/drive_c/Quillon von Hand $$"
folder_name="Quillon Paket ä $$"
folder="$WINEPREFIX/drive_c/$folder_name"
tenant="$WINEPREFIX/drive_c/Ablage Paket $$"
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  remove_installed "$folder"
  if [ -x "$by_hand/quillon-addin-srv.exe" ]; then
    "$loader" "$by_hand/quillon-addin-srv.exe" uninstall >/dev/null 2>&1
  fi
  [ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null
  rm -rf "$work" "$folder" "$tenant" "$WINEPREFIX/drive_c/Quillon Fehlschlag $$" "$by_hand"
  end_own_wine_prefix
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  # QUILLON_KEEP_LOGS=<folder> keeps the installer's logs there for a closer look.
  [ -n "${QUILLON_KEEP_LOGS:-}" ] && mkdir -p "$QUILLON_KEEP_LOGS" && cp "$work"/*.log "$QUILLON_KEEP_LOGS/"
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log:" >&2; grep -a 'Quillon:\|Return value 3\|error' "$log" >&2 || true; }
  done
  exit 1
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

[ -f "$msi" ] || fail "no package $msi: build the windows preset first"
"$standin" --port 0 --session "p1=Mandant Paket" >"$work/standin.out" &
standin_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
kavrano=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/standin.out") || fail "stand-in did not start"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
main_port=$port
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
# A version between the two whose executable runs as the service but never opens its port.
mkdir -p "$work/silent"
cp "$stage"/* "$work/silent/"
cp "$silent" "$work/silent/quillon-addin-srv.exe"
build_package "$work/silent" 0.0.5 "$work/silent.msi"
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
# A crashed service comes back: the registration the package made restarts it after a failure.
# The line says what the control manager answers it holds: on Windows the two restarts, also after failures
# the service reports; wine's takes the actions, keeps none and answers nothing (recovery_test.cpp shows the
# calls and every answer through a stand-in).
grep -aqE "Quillon: (recovery: the service is restarted 10 seconds after its first and second failure, also after a failure it reports itself|recovery actions set; the control manager does not say what it holds)" "$work/install.log" ||
  fail "the log does not show the recovery actions set: $(grep -a 'Quillon: recovery' "$work/install.log")"

# The same install again changes nothing: the files and the running service stay as they are.
before=$(stat -c '%Y %s' "$folder/quillon-addin-srv.exe" "$folder/extension.zip")
msiexec again /i "$older_msi" || fail "the same install again failed"
[ "$(stat -c '%Y %s' "$folder/quillon-addin-srv.exe" "$folder/extension.zip")" = "$before" ] ||
  fail "the same install again changed the files or restarted the service"
[ "$(services)" = "$service" ] || fail "after the same install again: '$(services)'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service stopped answering"

# An upgrade that cannot work is refused before anything of the running version is touched: a config.json
# this version cannot read (a live edit the running service passes over, keeping its last good settings),
# and a port config.json names that another program holds. Each fails with 1603, and the earlier version
# runs on, its files and registration as they were.
older_exe=$(md5sum <"$folder/quillon-addin-srv.exe")
earlier_runs() {
  [ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "$1: the earlier version does not answer"
  [ "$(md5sum <"$folder/quillon-addin-srv.exe")" = "$older_exe" ] || fail "$1: the earlier executable is gone"
  [ "$(services)" = "$service" ] || fail "$1: registered: '$(services)', before: '$service'"
}
cp "$folder/config.json" "$work/config.good"
printf '{"Storages": [], "PortExtension": %s,}' "$port" >"$folder/config.json"
got=$(status_of upgrade_unreadable /i "$new_msi")
[ "$got" = 1603 ] || fail "an upgrade over an unreadable config.json ended with $got, not 1603"
LC_ALL=C grep -aq "Quillon: config.json in .* cannot be read by this version: " "$work/upgrade_unreadable.log" ||
  fail "the log does not say that config.json cannot be read"
earlier_runs "after the upgrade over an unreadable config.json"
# In a silent upgrade, Restart Manager would stop the service at InstallValidate, whose file is in use.
# The package leaves it out, and the look runs before InstallValidate all the same (seen in the upgrade
# below), refusing over a stopped service as over a running one.
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1
got=$(status_of upgrade_stopped_unreadable /i "$new_msi")
[ "$got" = 1603 ] || fail "an upgrade of the stopped service over an unreadable config.json ended with $got, not 1603"
LC_ALL=C grep -aq "Quillon: config.json in .* cannot be read by this version: " "$work/upgrade_stopped_unreadable.log" ||
  fail "the log does not say that config.json cannot be read, with the service stopped"
[ "$(md5sum <"$folder/quillon-addin-srv.exe")" = "$older_exe" ] || fail "the refused upgrade of the stopped service replaced the executable"
[ "$(services)" = "$service" ] || fail "after the refused upgrade of the stopped service: '$(services)'"
if [ -n "$(answer "http://127.0.0.1:$port/nowhere")" ]; then fail "the refused upgrade started the stopped service"; fi
cp "$work/config.good" "$folder/config.json"
"$loader" "$folder/quillon-addin-srv.exe" start </dev/null >/dev/null 2>&1
earlier_runs "after the stopped service was started again"
held=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); time.sleep(900)' "$held" &
holder_pid=$!
printf '{"Storages": [], "PortExtension": %s}' "$held" >"$folder/config.json"
sleep 0.5
[ "$(status_of upgrade_taken /i "$new_msi")" = 1603 ] || fail "an upgrade onto a port another program holds did not fail with 1603"
grep -aq "Quillon: port $held, which config.json names, is in use already by another program" "$work/upgrade_taken.log" ||
  fail "the log does not say that the port is taken"
earlier_runs "after the upgrade onto a taken port"
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1
[ "$(status_of upgrade_stopped_taken /i "$new_msi")" = 1603 ] ||
  fail "an upgrade of the stopped service onto a port another program holds did not fail with 1603"
grep -aq "Quillon: port $held, which config.json names, is in use already by another program" "$work/upgrade_stopped_taken.log" ||
  fail "the log does not say that the port is taken, with the service stopped"
[ "$(md5sum <"$folder/quillon-addin-srv.exe")" = "$older_exe" ] || fail "the refused upgrade of the stopped service replaced the executable"
kill "$holder_pid"
holder_pid=
cp "$work/config.good" "$folder/config.json"
"$loader" "$folder/quillon-addin-srv.exe" start </dev/null >/dev/null 2>&1
earlier_runs "after the stopped service was started again"

# What an administrator set on the registration (the start type, a value of their own) stays through every
# upgrade, since the registration stays.
"$loader" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start /t REG_DWORD /d 3 /f >/dev/null 2>&1
"$loader" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v QuillonMarker /t REG_SZ /d "mark$$" /f >/dev/null 2>&1
[ "$(service_value "$service" QuillonMarker)" = "mark$$" ] || fail "the marker could not be set"
marked() {
  [ "$(service_value "$service" QuillonMarker)" = "mark$$" ] || fail "$1: the registration lost the administrator's value"
  [ "$(service_value "$service" Start)" = 0x3 ] || fail "$1: the start type is $(service_value "$service" Start)"
}

# An upgrade: the new executable, started again, in the same folder under the same identity; the
# administrator's configuration and the log stay.
printf '[INFO]: 01-01-2026 00:00:00 - vor dem Upgrade\n' >>"$folder/log.log"
cp "$folder/log.log" "$work/log.before"
zip_before=$(stat -c %Y "$folder/extension.zip")
sleep 1
msiexec upgrade /i "$new_msi" || fail "the upgrade failed"
[ ! -e "$folder/Quillon earlier version" ] || fail "the upgrade left the earlier version's files kept aside"
order=$(LC_ALL=C grep -aoE "Action start [0-9:]+: (QuillonLook|InstallValidate)\." "$work/upgrade.log" |
  sed 's/.*: //' | tr '\n' ' ')
[ "$order" = "QuillonLook. InstallValidate. " ] || fail "the upgrade ran '$order', not the look before InstallValidate"
LC_ALL=C grep -aq "MSIRESTARTMANAGERCONTROL.*Disable" "$work/upgrade.log" || fail "the package does not leave Restart Manager out"
marked "after the upgrade"
cmp -s "$stage/quillon-addin-srv.exe" "$folder/quillon-addin-srv.exe" || fail "the upgrade left the older executable"
cmp -s "$prepared" "$folder/config.json" || fail "the upgrade changed config.json"
head -c "$(stat -c %s "$work/log.before")" "$folder/log.log" | cmp -s - "$work/log.before" || fail "the upgrade changed log.log"
[ "$(services)" = "$service" ] || fail "after the upgrade: '$(services)', before: '$service'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the upgraded service does not answer"
[ "$(stat -c %Y "$folder/extension.zip")" -gt "$zip_before" ] || fail "the service was not started again after the upgrade"
# The note about a missing CONFIGFILE is for first installs: an upgrade keeps the folder's config.json.
if grep -aq 'QUILLON_NOTE' "$work/upgrade.log"; then fail "the upgrade's log notes a missing CONFIGFILE"; fi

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
marked "after the rebuild"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after the rebuild"
products=$("$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
  LC_ALL=C grep -ac 'DisplayName.*Quillon Add-In Helper Service' || true)
[ "$products" = 1 ] || fail "after the rebuild $products products are installed"
# An older package over it is refused before anything is removed.
got=$(status_of downgrade /i "$older_msi")
[ "$got" = 1603 ] || fail "an older package over the installed one ended with $got, not 1603"
grep -aq "Quillon: a newer version of the Quillon Add-In Helper Service is installed ($version); this package of version 0.0.1 changes nothing" \
  "$work/downgrade.log" || fail "the log does not say that a newer version is installed"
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

# What a failed first install into $failed must leave there: nothing it made (no service, no files, no
# config.json copied from CONFIGFILE).
left_nothing() {
  [ -z "$(services)" ] || fail "$1 left services: $(services)"
  [ ! -e "$failed/quillon-addin-srv.exe" ] || fail "$1 left its files"
  [ ! -e "$failed/config.json" ] || fail "$1 left the config.json it copied"
}
# A failure is the deployment tool's to see: a CONFIGFILE that is not there fails the install, the log
# says why, and nothing stays registered or installed.
failed="$WINEPREFIX/drive_c/Quillon Fehlschlag $$"
if msiexec failed /i "$new_msi" "CONFIGFILE=C:\\fehlt $$.json" "INSTALLDIR=C:\\$(basename "$failed")\\"; then
  fail "an install with a missing CONFIGFILE succeeded"
fi
grep -aq "Quillon: CONFIGFILE C:\\\\fehlt $$.json could not be copied" "$work/failed.log" || fail "the log does not say why"
left_nothing "the install with a missing CONFIGFILE"
# A configuration the service cannot read: its start fails at once, so the installation fails rather than
# report a dead service installed, with the service's own words from log.log, and leaves nothing registered.
# The file is read-only, as one from a deployment share or medium often is: its copy is removed all the same.
unreadable="$WINEPREFIX/drive_c/unlesbar $$.json"
printf '{"Storages": [' >"$unreadable"
chmod a-w "$unreadable"
if msiexec unreadable /i "$new_msi" "CONFIGFILE=C:\\$(basename "$unreadable")" "INSTALLDIR=C:\\$(basename "$failed")\\"; then
  fail "an install whose service cannot read its configuration succeeded"
fi
grep -aq 'Quillon: quillon-addin-srv.exe start: the service ended with status 1' "$work/unreadable.log" ||
  fail "the log does not say that the service ended"
grep -aq 'Quillon: quillon-addin-srv.exe start: log.log: .*Fehler beim Lesen des config.json' "$work/unreadable.log" ||
  fail "the log does not give the service's own reason"
# Nor the config.json it copied: the same command with the corrected file works.
left_nothing "the install with an unreadable configuration"
grep -aq 'Quillon: the config.json copied from CONFIGFILE is removed again' "$work/unreadable.log" ||
  fail "the log does not say that the copied config.json was removed"
msiexec corrected /i "$new_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$(basename "$failed")\\" ||
  fail "the install with the corrected CONFIGFILE failed"
cmp -s "$prepared" "$failed/config.json" || fail "the corrected install did not copy CONFIGFILE"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the corrected install does not answer"
msiexec remove_corrected /x "$new_msi" || fail "the removal of the corrected install failed"
rm -rf "$failed"
# A config.json that was there before a failed install stays.
mkdir -p "$failed"
printf '{"Storages": [' >"$failed/config.json"
if msiexec unreadable_before /i "$new_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$(basename "$failed")\\"; then
  fail "an install over an unreadable config.json succeeded"
fi
[ "$(cat "$failed/config.json")" = '{"Storages": [' ] || fail "the failed install did not keep the config.json it found"
rm -rf "$failed"

# A service that runs but never answers on the port config.json names fails the installation.
[ "$(status_of silent_first /i "Z:$work/silent.msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$(basename "$failed")\\")" = 1603 ] ||
  fail "an install whose service never answers did not fail with 1603"
grep -aq "Quillon: quillon-addin-srv.exe start: the service did not answer on port $port within 30 seconds" "$work/silent_first.log" ||
  fail "the log does not say that the service did not answer"
left_nothing "the install whose service never answered"
rm -rf "$failed"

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

# Every removal ends well. After the guide's complete removal by hand (stop, uninstall, the folder deleted):
port=$main_port
msiexec before_folder_removal /i "$new_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\" ||
  fail "the install before the complete removal by hand failed"
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1 || true
"$loader" "$folder/quillon-addin-srv.exe" uninstall </dev/null >/dev/null 2>&1 || true
rm -rf "$folder"
[ "$(status_of remove_after_folder /x "$new_msi")" = 0 ] || fail "the removal after a complete removal by hand failed"
LC_ALL=C grep -aq 'Quillon: no executable and no service for .*; nothing to remove' "$work/remove_after_folder.log" ||
  fail "the log does not say that there was nothing to remove"
# A second removal finds no product: Windows' installer ends with its own 1605 there, before any action of the
# package; wine's runs the removal, which finds nothing to remove.
got=$(status_of remove_again /x "$new_msi")
case "$got" in
  1605) ;;
  0) LC_ALL=C grep -aq 'Quillon: no executable and no service for .*; nothing to remove' "$work/remove_again.log" ||
       fail "the second removal does not say that there was nothing to remove" ;;
  *) fail "a second removal ended with $got" ;;
esac
[ -z "$(services)" ] || fail "the second removal left: $(services)"
# A first install without CONFIGFILE says so in the log; its service writes an empty config.json and stops.
msiexec unconfigured /i "$new_msi" "INSTALLDIR=C:\\$folder_name\\" || fail "the install without CONFIGFILE failed"
grep -aq 'QUILLON_NOTE.*No CONFIGFILE given' "$work/unconfigured.log" || fail "the log does not say that no CONFIGFILE was given"
for _ in $(seq 1 50); do [ -f "$folder/config.json" ] && break; sleep 0.2; done
[ -f "$folder/config.json" ] || fail "the service installed without CONFIGFILE wrote no config.json"
msiexec remove_unconfigured /x "$new_msi" || fail "the removal of the install without CONFIGFILE failed"
rm -rf "$folder"
# The folder deleted with its service still registered: the removal deletes the registration.
msiexec before_folder_only /i "$new_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\" ||
  fail "the install before the folder's deletion failed"
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1 || true
rm -rf "$folder"
[ "$(status_of remove_after_folder_only /x "$new_msi")" = 0 ] || fail "the removal after the folder's deletion failed"
grep -aq 'Quillon: no executable; the service .* that was still registered is removed' "$work/remove_after_folder_only.log" ||
  fail "the log does not say that the registration left behind was removed"
[ -z "$(services)" ] || fail "the removal after the folder's deletion left: $(services)"
[ -z "$(event_sources)" ] || fail "the removal after the folder's deletion left event-log sources: $(event_sources)"

# A repair after the service was unregistered by hand registers and starts it again.
msiexec before_repair /i "$new_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\" ||
  fail "the install before the repair failed"
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1 || true
"$loader" "$folder/quillon-addin-srv.exe" uninstall </dev/null >/dev/null 2>&1 || true
[ -z "$(services)" ] || fail "the uninstall by hand before the repair left: $(services)"
msiexec repair /i "$new_msi" REINSTALL=ALL REINSTALLMODE=vomus || fail "the repair failed"
[ "$(services)" = "$service" ] || fail "after the repair: '$(services)'"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the repaired service does not answer"
# A repair over a running service leaves it running.
msiexec repair_running /i "$new_msi" REINSTALL=ALL REINSTALLMODE=vomus || fail "the repair over a running service failed"
grep -aq 'Quillon: the service runs already' "$work/repair_running.log" || fail "the repair did not find the service running"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after the second repair"
# A repair after "sc delete" of the running service, which Windows deletes at its next stop: the repair lets
# it go and registers the folder's service anew, rather than take over a registration about to vanish.
"$loader" sc delete "$service" </dev/null >/dev/null 2>&1 || fail "sc delete of the running service failed"
msiexec repair_deleted /i "$new_msi" REINSTALL=ALL REINSTALLMODE=vomus || fail "the repair after sc delete failed"
grep -aq 'Quillon: the folder.s service is marked for deletion' "$work/repair_deleted.log" ||
  fail "the repair did not find the service marked for deletion"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after the repair after sc delete"
"$loader" "$folder/quillon-addin-srv.exe" stop </dev/null >/dev/null 2>&1 || true
[ "$(services)" = "$service" ] || fail "after the repair after sc delete and a stop: '$(services)'"
"$loader" "$folder/quillon-addin-srv.exe" start </dev/null >/dev/null 2>&1 || true
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service registered anew does not start"
msiexec remove_repaired /x "$new_msi" || fail "the removal of the repaired install failed"
[ -z "$(services)" ] || fail "services left after the removal of the repaired install: $(services)"

# An upgrade whose new version starts but never answers: after the switch, the earlier version's files come
# back and it runs again, under its registration as the administrator left it; the installation fails with
# the new start's reason. (Where the installer rolls back, it also puts the earlier product's record back;
# wine's msiexec has removed that record for good by then.)
rm -f "$folder/config.json"
msiexec older_again /i "$older_msi" "CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\" ||
  fail "the install of the earlier version failed"
"$loader" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start /t REG_DWORD /d 3 /f >/dev/null 2>&1
"$loader" reg add "HKLM\\System\\CurrentControlSet\\Services\\$service" /v QuillonMarker /t REG_SZ /d "mark$$" /f >/dev/null 2>&1
[ "$(status_of upgrade_silent /i "Z:$work/silent.msi")" = 1603 ] || fail "an upgrade whose service never answers did not fail with 1603"
grep -aq "Quillon: quillon-addin-srv.exe start: the service did not answer on port $port within 30 seconds" "$work/upgrade_silent.log" ||
  fail "the log does not say that the new version did not answer"
grep -aq "Quillon: the earlier version is back in the folder and runs" "$work/upgrade_silent.log" ||
  fail "the log does not say that the earlier version runs again"
earlier_runs "after the upgrade whose service never answered"
marked "after the upgrade whose service never answered"
# The next package, run without INSTALLDIR after that failed upgrade (whose removal of the earlier version
# took the package's record of the folder with it, where the installer does not roll it back), finds the
# folder from the service's registration: no second copy appears in Program Files.
msiexec after_failed_upgrade /i "$new_msi" || fail "the upgrade after the failed one failed"
cmp -s "$stage/quillon-addin-srv.exe" "$folder/quillon-addin-srv.exe" || fail "the upgrade after the failed one went elsewhere"
[ "$(services)" = "$service" ] || fail "after the upgrade after the failed one: '$(services)', before: '$service'"
[ ! -e "$WINEPREFIX/drive_c/Program Files/Quillon Add-In Helper Service/quillon-addin-srv.exe" ] ||
  fail "the upgrade after the failed one installed a second copy in Program Files"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after the upgrade after the failed one"
marked "after the upgrade after the failed one"
msiexec remove_after_failed_upgrade /x "$new_msi" || fail "the removal after the failed upgrade failed"
[ -z "$(services)" ] || fail "the removal after the failed upgrade left: $(services)"


echo "the package installs, upgrades and removes the service"
