#!/usr/bin/env bash
# The package when msiexec is killed (kill -9: no rollback at all) at random moments of an upgrade, a first
# install and a removal, the moments spread over the whole run. After each kill the machine has the earlier
# version registered, in place and running, or the new one running (a first install: nothing, or the new
# one running; a removal: the service running, or gone); and the same command again ends with 0 and leaves
# the service running and answering (a removal: gone with every file the package installed), the
# administrator's value on the registration kept, and nothing kept aside.
# Usage: msi_kill_test.sh <package.msi> <the .wxs> <folder with the package's files>
# QUILLON_KILLS="<upgrades> <first installs> <removals>" sets how many kills of each (default 20 10 10).
set -euo pipefail
msi=$1
wxs=$(readlink -f "$2")
stage=$3
loader=/usr/lib/wine/wine64
no_aslr=()
setarch "$(uname -m)" -R true 2>/dev/null && no_aslr=(setarch "$(uname -m)" -R)
read -r upgrades installs removals <<<"${QUILLON_KILLS:-20 10 10}"

. "$(dirname "$0")/wine_prefix.sh"
. "$(dirname "$0")/msi_common.sh"

work=$(mktemp -d)
folder_name="Quillon Abbruch $$"
folder="$WINEPREFIX/drive_c/$folder_name"
cleanup() {
  remove_installed "$folder"
  rm -rf "$work" "$folder"
  end_own_wine_prefix
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -n "${QUILLON_KEEP_LOGS:-}" ] && mkdir -p "$QUILLON_KEEP_LOGS" && cp "$work"/*.log "$QUILLON_KEEP_LOGS/" 2>/dev/null
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log:" >&2; grep -a 'Quillon:\|Return value 3' "$log" >&2 || true; }
  done
  exit 1
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
prepared="$WINEPREFIX/drive_c/abbruch $$.json"
printf '{"Storages": [], "PortExtension": %s, "KavranoUrls": []}' "$port" >"$prepared"
mkdir -p "$work/older"
cp "$stage"/* "$work/older/"
printf 'older build' >>"$work/older/quillon-addin-srv.exe"
build_package "$work/older" 0.0.1 "$work/older.msi"
older_msi="Z:$work/older.msi"
new_msi="Z:$(readlink -f "$msi")"
options=("CONFIGFILE=C:\\$(basename "$prepared")" "INSTALLDIR=C:\\$folder_name\\")

# The folder's service, whatever its state: its name, or nothing (other tests may leave their own in a
# shared prefix).
services_before=$(registered 'HKLM\System\CurrentControlSet\Services')
service_name() {
  LC_ALL=C comm -13 <(printf '%s\n' "$services_before") <(registered 'HKLM\System\CurrentControlSet\Services') |
    grep . | head -n 1 || true
}
running() { [ -n "$(answer "http://127.0.0.1:$port/nowhere")" ]; }
# The installer processes of this prefix (other tests may run their own beside it), and the guards.
own_installers() {
  local pid
  for pid in $(pgrep -f 'msiexec|QuillonGuard' || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
  return 0
}
# Waits until none is left: custom actions and the guard's mending may outlive a killed msiexec. Wine's
# custom action server now and then stays behind its killed client for good, idle; after half a minute,
# time for any action it ran to end, it goes the way of its client. The guard may take as long as its own
# bounds: a minute for the installer's children, a minute for a pending service state, then the start of
# the service; four minutes hold all three on a busy machine.
installers_gone() {
  local waited pid
  for waited in $(seq 1 2400); do
    [ -z "$(own_installers)" ] && return 0
    if [ "$waited" = 300 ]; then
      for pid in $(own_installers); do
        if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- '-Embedding'; then
          echo "a custom action server of the killed installer stayed: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
          kill -9 "$pid" 2>/dev/null || true
        fi
      done
    fi
    sleep 0.1
  done
  ps -o pid,etimes,args -p "$(own_installers | paste -sd, -)" >&2 || true
  return 1
}
# On Windows an upgrade removes the earlier version inside its own installer, which a kill ends with it.
# Wine starts that removal as an installer of its own ("msiexec /qn /i {product} REMOVE=ALL"), which goes on
# alone after the kill, beside the guard's mending, and now and then never ends: it is ended with its
# upgrade, as on Windows.
end_nested_removals() {
  local pid
  for pid in $(own_installers); do
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qE -- '/i \{[0-9A-Fa-f-]+\} REMOVE=ALL' && { kill -9 "$pid" 2>/dev/null || true; }
  done
  return 0
}
# The earlier version: installed with its service running, and a value of the administrator's on it.
install_older() {
  msiexec "$1" /i "$older_msi" "${options[@]}" || fail "$1: the earlier version could not be installed"
  [ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "$1: the earlier version does not answer"
  "$loader" reg add "HKLM\\System\\CurrentControlSet\\Services\\$(service_name)" /v QuillonMarker /t REG_SZ /d "mark$$" \
    /f >/dev/null 2>&1
}
nothing_kept() {
  [ ! -e "$folder/Quillon earlier version" ] || fail "$1: the earlier version's files are still kept aside"
  local left
  left=$(find "$WINEPREFIX/drive_c" -maxdepth 6 \( -name 'Quillon earlier version*' -o -name 'Quillon installation guard*' \) \
    2>/dev/null | head -n 1)
  [ -z "$left" ] || fail "$1: left $left"
}
# msiexec with the arguments, killed <delay> seconds after its start, or with "writing" the moment the
# installer begins to write the executable into the folder (an upgrade has removed the earlier one by
# then), which random moments seldom meet: <name> <delay> <arguments...>.
killed() {
  local name=$1 delay=$2
  shift 2
  LC_ALL=C.UTF-8 "${no_aslr[@]}" "$loader" msiexec "$@" /qn /l*v "Z:$work/$name.log" </dev/null >/dev/null 2>&1 &
  local pid=$!
  if [ "$delay" = writing ]; then
    while kill -0 "$pid" 2>/dev/null && [ -e "$folder/quillon-addin-srv.exe" ]; do sleep 0.005; done
    while kill -0 "$pid" 2>/dev/null && [ ! -e "$folder/quillon-addin-srv.exe" ]; do :; done
  else
    sleep "$delay"
  fi
  # wine's launcher and the msiexec.exe it starts, both named by the log on their command lines.
  pkill -9 -f "$work/$name.log" 2>/dev/null || true
  end_nested_removals
  local when="at $delay s"
  [ "$delay" = writing ] && when="as it wrote the executable ($(stat -c %s "$folder/quillon-addin-srv.exe" 2>/dev/null || echo no) bytes)"
  wait "$pid" 2>/dev/null || true
  sleep 0.5
  end_nested_removals
  installers_gone || fail "$name: installer processes still run four minutes after the kill"
  local last
  last=$(LC_ALL=C grep -ao 'Action start [0-9:]*: [A-Za-z.]*' "$work/$name.log" 2>/dev/null | tail -n 1 | sed 's/.*: //' || true)
  echo "$name: killed $when, in ${last:-the start}"
}
# Whether the folder's executable is one of the two versions, whole: <version's executable>...
whole() {
  local version
  for version in "$@"; do cmp -s "$version" "$folder/quillon-addin-srv.exe" && return 0; done
  return 1
}
# <count> moments spread over <seconds>, each at a random place within its share, in seconds.
moments() {
  python3 -c 'import random, sys
count, span = int(sys.argv[1]), float(sys.argv[2])
print(" ".join("%.2f" % ((i + random.random()) * span / count) for i in range(count)))' "$1" "$2"
}
# How long an uninterrupted run of <name> <arguments...> takes, to spread the kills over it.
duration() {
  local start
  start=$(date +%s.%N)
  msiexec "$@" || fail "$1: the uninterrupted run failed"
  python3 -c 'import sys; print(float(sys.argv[2]) - float(sys.argv[1]))' "$start" "$(date +%s.%N)"
}

# Upgrades.
install_older timing_older
span=$(duration timing_upgrade /i "$new_msi")
msiexec timing_remove /x "$new_msi" || fail "the removal after the timed upgrade failed"
n=0
for delay in $(moments "$upgrades" "$span") writing; do
  n=$((n + 1))
  name="upgrade_$n"
  install_older "${name}_older"
  service=$(service_name)
  killed "$name" "$delay" /i "$new_msi"
  [ "$(service_name)" = "$service" ] || fail "$name (killed at $delay s): registered '$(service_name)', before '$service'"
  [ -f "$folder/quillon-addin-srv.exe" ] || fail "$name (killed at $delay s): the folder holds no executable"
  whole "$work/older/quillon-addin-srv.exe" "$stage/quillon-addin-srv.exe" ||
    fail "$name (killed at $delay s): the folder's executable is neither version whole ($(stat -c %s "$folder/quillon-addin-srv.exe") bytes)"
  running || fail "$name (killed at $delay s): no version runs"
  got=$(status_of "${name}_again" /i "$new_msi")
  [ "$got" = 0 ] || fail "$name (killed at $delay s): the same command again ended with $got"
  [ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "$name: the service does not answer after the command again"
  cmp -s "$stage/quillon-addin-srv.exe" "$folder/quillon-addin-srv.exe" || fail "$name: the new version is not in place"
  [ "$(service_value "$service" QuillonMarker)" = "mark$$" ] || fail "$name: the administrator's value on the service is lost"
  nothing_kept "$name"
  msiexec "${name}_remove" /x "$new_msi" || fail "$name: the removal afterwards failed"
done

# A removal right after a killed upgrade: the mark of the upgrade names its guard, gone by then, so the
# removal removes the service rather than keep it for an upgrade that is over.
install_older killed_then_removed_older
killed killed_then_removed "$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / 2))' "$span")" /i "$new_msi"
for product in $(installed_products); do
  msiexec killed_then_removed_product /x "$product" || fail "the removal of $product after a killed upgrade failed"
done
got=$(status_of killed_then_removed_again /x "$new_msi")
case "$got" in
  0 | 1605) ;;
  *) fail "the removal after a killed upgrade ended with $got" ;;
esac
[ -z "$(service_name)" ] || fail "the removal after a killed upgrade left the service $(service_name)"
[ ! -e "$folder/quillon-addin-srv.exe" ] || fail "the removal after a killed upgrade left the executable"
nothing_kept "the removal after a killed upgrade"

# Two upgrades at once (wine's installer lets both run): the second ends at its look with a clear message,
# the first ends well, and what the administrator set on the service stays.
install_older overlap_older
service=$(service_name)
LC_ALL=C.UTF-8 "${no_aslr[@]}" "$loader" msiexec /i "$new_msi" /qn /l*v "Z:$work/overlap_first.log" </dev/null >/dev/null 2>&1 &
first=$!
for _ in $(seq 1 300); do
  LC_ALL=C grep -aq "Quillon: the installation's guard" "$work/overlap_first.log" 2>/dev/null && break
  sleep 0.1
done
got=$(status_of overlap_second /i "$new_msi")
status=0
wait "$first" || status=$?
[ "$status" = 0 ] || fail "the first of two upgrades at once ended with $status"
[ "$got" = 1603 ] || fail "the second of two upgrades at once ended with $got, not 1603"
LC_ALL=C grep -aq "Quillon: another installation of the package in .* is under way; run this one again when it has ended" \
  "$work/overlap_second.log" || fail "the second of two upgrades at once does not say why it ended"
[ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "the service does not answer after two upgrades at once"
[ "$(service_value "$service" QuillonMarker)" = "mark$$" ] || fail "two upgrades at once lost the administrator's value"
installers_gone || fail "the guard of the first of two upgrades did not end"
nothing_kept "two upgrades at once"
msiexec overlap_remove /x "$new_msi" || fail "the removal after two upgrades at once failed"

# First installs.
span=$(duration timing_install /i "$new_msi" "${options[@]}")
msiexec timing_install_remove /x "$new_msi" || fail "the removal after the timed install failed"
rm -rf "$folder"
n=0
for delay in $(moments "$installs" "$span") writing; do
  n=$((n + 1))
  name="install_$n"
  killed "$name" "$delay" /i "$new_msi" "${options[@]}"
  if [ -n "$(service_name)" ] && ! running; then
    # A registration without a running service is the install's own, begun: it must be there whole.
    whole "$stage/quillon-addin-srv.exe" || fail "$name (killed at $delay s): a service is registered without its whole executable"
  fi
  got=$(status_of "${name}_again" /i "$new_msi" "${options[@]}")
  [ "$got" = 0 ] || fail "$name (killed at $delay s): the same command again ended with $got"
  [ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "$name: the service does not answer after the command again"
  cmp -s "$stage/quillon-addin-srv.exe" "$folder/quillon-addin-srv.exe" || fail "$name: the executable is not whole"
  msiexec "${name}_remove" /x "$new_msi" || fail "$name: the removal afterwards failed"
  rm -rf "$folder"
done

# Removals.
msiexec timing_removal_install /i "$new_msi" "${options[@]}" || fail "the install before the timed removal failed"
span=$(duration timing_removal /x "$new_msi")
n=0
for delay in $(moments "$removals" "$span"); do
  n=$((n + 1))
  name="removal_$n"
  msiexec "${name}_install" /i "$new_msi" "${options[@]}" || fail "$name: the install before the removal failed"
  [ "$(first_answer)" = '{"message":"Not Found"}' ] || fail "$name: the installed service does not answer"
  killed "$name" "$delay" /x "$new_msi"
  if [ -n "$(service_name)" ] && ! running; then
    [ -f "$folder/quillon-addin-srv.exe" ] || fail "$name (killed at $delay s): a service is registered without its executable"
  fi
  got=$(status_of "${name}_again" /x "$new_msi")
  case "$got" in
    0 | 1605) ;;
    *) fail "$name (killed at $delay s): the same removal again ended with $got" ;;
  esac
  [ -z "$(service_name)" ] || fail "$name: the removal again left the service $(service_name)"
  for file in quillon-addin-srv.exe README.txt config.example.json; do
    [ ! -e "$folder/$file" ] || fail "$name: the removal again left $file"
  done
  [ -z "$(installed_products)" ] || fail "$name: the removal again left the product installed"
  nothing_kept "$name"
  rm -rf "$folder"
done
echo "msiexec killed $upgrades times in an upgrade, $installs in a first install and $removals in a removal, and once in an upgrade and a first install as it wrote the executable"
