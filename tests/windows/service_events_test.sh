#!/usr/bin/env bash
# What the Windows build writes to the event log when it runs under wine's service control manager, and
# that a console run and the control actions write nothing there.
# wine's ReportEventW prints its arguments, the event ID among them, on the advapi channel as a fixme:, then
# each insertion string on its eventlog channel (errors as err:, warnings as warn:, information as trace:). A service gets its debug settings and its stderr from the process that started the prefix's
# services.exe, so this test boots a prefix of its own whose first program, kept running for the whole test,
# has the eventlog channel on and its stderr in a file: the events of every service start land there.
# A storm of failing uploads is one event and one summary a period, as in log.log.
# Usage: service_events_test.sh <quillon-addin-srv.exe> <wine-run> <kavrano-standin built for Linux>
set -euo pipefail
built=$1
wine_run=$2
standin=$3
loader=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver64
channel=-all,fixme+advapi,err+eventlog,warn+eventlog,trace+eventlog

WINEPREFIX=$(mktemp -d /tmp/quillon-wine.XXXXXX)
export WINEPREFIX
work=$(mktemp -d)
holder=
standin_pid=
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  "$server" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- events so far:" >&2
  cat "$work/events.err" >&2 || true
  exit 1
}

WINEDEBUG=-all "$loader" wineboot --init >/dev/null 2>&1
"$server" -w
# The keeper waits on a pipe that this script holds open; it ends when the script does.
mkfifo "$work/keeper.in"
WINEDEBUG=$channel "$loader" cmd.exe /c 'set /p x=' <"$work/keeper.in" >/dev/null 2>"$work/events.err" &
exec 9>"$work/keeper.in"
# Until the keeper's services.exe runs, the next program would start one of its own, without the channel.
for _ in $(seq 1 300); do
  grep -q 'starting Event Log Service' "$work/events.err" 2>/dev/null && break
  sleep 0.1
done
grep -q 'starting Event Log Service' "$work/events.err" || fail "the prefix's services did not start"
# After the keeper: the first program of the prefix starts its services, which must be the keeper's.
bash "$(dirname "$0")/windows_values.sh"

folder="$WINEPREFIX/drive_c/Quillon Ereignisse ä $$"
exe="$folder/quillon-addin-srv.exe"
mkdir -p "$folder"
cp "$built" "$exe"

# The events printed so far, one per line as "<kind>|<event ID>|<text>" (kind error, warning or
# information), with a line break inside a text shown as \n.
events() {
  python3 - "$work/events.err" <<'EOF'
import re, sys
call = re.compile(r'^[0-9a-f]+:fixme:advapi:ReportEventW \(\w+,0x([0-9a-f]+),0x[0-9a-f]+,0x([0-9a-f]+),')
pattern = re.compile(r'^[0-9a-f]+:(err|warn|trace):eventlog:ReportEventW L"(.*)"$')
kinds = {'err': 'error', 'warn': 'warning', 'trace': 'information'}
def decode(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != '\\':
            out.append(c); i += 1; continue
        n = text[i + 1]
        if n in 'nrt': out.append({'n': '\n', 'r': '\r', 't': '\t'}[n]); i += 2
        elif n in '\\"': out.append(n); i += 2
        else: out.append(chr(int(text[i + 1:i + 5], 16))); i += 5
    return ''.join(out)
event_id = '?'
for line in open(sys.argv[1], encoding='utf-8', errors='replace'):
    line = line.rstrip('\r\n')
    c = call.match(line)
    if c:
        event_id = str(int(c.group(2), 16))
        continue
    m = pattern.match(line)
    if m:
        print(kinds[m.group(1)] + '|' + event_id + '|' + decode(m.group(2)).replace('\n', '\\n'))
        event_id = '?'
EOF
}

# The messages of log.log in the same form as events(): ERROR entries are error events with ID 1, WARNING
# entries warnings with ID 5, INFO entries information with ID 2.
logged() {
  python3 - "$folder/log.log" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding='utf-8').read()
starts = list(re.finditer(r'^\[(\w+)\]: \d\d-\d\d-\d{4} \d\d:\d\d:\d\d - ', text, re.M))
for i, m in enumerate(starts):
    end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
    message = text[m.end():end][:-1]  # the entry's own line break
    kind, event_id = {'ERROR': ('error', 1), 'WARNING': ('warning', 5), 'INFO': ('information', 2)}[m.group(1)]
    print(kind + '|' + str(event_id) + '|' + message.replace('\n', '\\n'))
EOF
}

# Waits until `count` events beyond `before` have been printed, for at most 30 s.
wait_for_events() {
  local before=$1 count=$2
  for _ in $(seq 1 300); do
    [ "$(events | wc -l)" -ge $((before + count)) ] && return 0
    sleep 0.1
  done
  fail "expected $count new events, have: $(events | tail -n +$((before + 1)))"
}

# Starts the installed service; a previous failed start may still be on its way to the stopped state.
start_service() {
  local out
  for _ in $(seq 1 100); do
    out=$("$wine_run" "$exe" start 2>&1) && [ -z "$out" ] && return 0
    sleep 0.1
  done
  fail "start: $out"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

out=$("$wine_run" "$exe" install 2>&1) || fail "install: $out"

# No configuration: both of log.log's errors, in order and with its texts.
before=$(events | wc -l)
start_service
wait_for_events "$before" 2
new=$(events | tail -n +$((before + 1)))
[ "$new" = "$(logged)" ] || fail "events differ from log.log: '$new' against '$(logged)'"
case "$new" in
  "error|1|Das Konfigurationsfile konnte nicht gelesen werden. Fehler:, Config File \"config\" Not Found in "*$'\n'"error|1|Fehler beim Lesen des config.json: Config File \"config\" Not Found in "*) ;;
  *) fail "unexpected events for a start without configuration: $new" ;;
esac

# Every start below has empty lists: the service starts, with a warning for each (as in log.log, ID 5).
warnings=$'warning|5|Unter Storages in config.json ist kein Mandant eingetragen: kein Upload kann abgelegt werden.\nwarning|5|Unter KavranoUrls in config.json ist kein Kavrano-Server eingetragen: jede Anfrage des Add-ins wird abgelehnt.'
# The port taken by another program: the listener's failure, which log.log does not hold.
taken=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(120)' "$taken" &
holder=$!
sleep 0.5
printf '{"Storages": [], "PortExtension": %s}' "$taken" >"$folder/config.json"
before=$(events | wc -l)
start_service
wait_for_events "$before" 3
new=$(events | tail -n +$((before + 1)))
case "$new" in
  "$warnings"$'\n'"error|3|listen tcp 127.0.0.1:$taken: "*) ;;
  *) fail "unexpected events for a taken port: $new" ;;
esac
kill "$holder"
holder=

# A good start: the port it answers on. Without PortExtension the service says so and takes 12333 when that
# port is free here; otherwise a port of its own.
if python3 -c 'import socket; socket.socket().bind(("127.0.0.1", 12333))' 2>/dev/null; then
  printf '{"Storages": []}' >"$folder/config.json"
  expected="$warnings"$'\ninformation|2|PortExtension in config.json nicht gesetzt. Versuche Standardport 12333 zu verwenden.\ninformation|4|Webservice gestartet auf Port 12333'
  port=12333
else
  echo "SKIP: port 12333 is in use on this machine: the entry for a missing PortExtension, and the default port, are not checked"
  port=$(free_port)
  printf '{"Storages": [], "PortExtension": %s}' "$port" >"$folder/config.json"
  expected="$warnings"$'\n'"information|4|Webservice gestartet auf Port $port"
fi
before=$(events | wc -l)
start_service
wait_for_events "$before" "$(echo "$expected" | wc -l)"
sleep 1
new=$(events | tail -n +$((before + 1)))
[ "$new" = "$expected" ] || fail "unexpected events for a good start: '$new', expected '$expected'"
answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/nowhere" || true)
[ "$answer" = '{"message":"Not Found"}' ] || fail "no answer on port $port: '$answer'"

# A storm: uploads of one name into a tenant folder that is missing, from four clients at once for 12 s,
# each an "Internal Server Error". The events are log.log's: the entry once and a count every 10 s, not
# one event a failure; and the counts add up to the failures, the last written 10 s after the storm.
"$standin" --port 0 --session "s1=Firma" >"$work/standin.out" &
standin_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/standin.out" 2>/dev/null && break; sleep 0.05; done
kavrano=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/standin.out") || fail "the stand-in did not start"
"$wine_run" "$exe" stop >/dev/null 2>&1 || true
printf '{"Storages": [{"Mandant": "Firma", "Path": "C:\\\\fehlt %s"}], "PortExtension": %s, "KavranoUrls": ["%s"]}' \
  "$$" "$port" "$kavrano" >"$folder/config.json"
: >"$folder/log.log"
before=$(events | wc -l)
start_service
wait_for_events "$before" 2
printf 'x' >"$work/same.pdf"
storm_end=$((SECONDS + 12))
clients=()
for client in 1 2 3 4; do
  (
    refused=0
    while [ $SECONDS -lt $storm_end ]; do
      status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "kvSessionId: s1" -H "kvPublicUrl: $kavrano" \
        -F "file=@$work/same.pdf;filename=same.pdf" "http://127.0.0.1:$port/upload" || true)
      [ "$status" = 500 ] && refused=$((refused + 1))
    done
    echo "$refused" >"$work/refused.$client"
  ) &
  clients+=($!)
done
wait "${clients[@]}"
refused=$(cat "$work"/refused.* | awk '{ sum += $1 } END { print sum + 0 }')
[ "$refused" -gt 20 ] || fail "only $refused uploads were refused"
# What log.log and the event log hold of the storm, and the failures they count.
storm_events() { events | tail -n +$((before + 1)) | grep '|Die Datei same.pdf ' || true; }
counted() {
  logged | grep '|Die Datei same.pdf ' | awk '{ if (match($0, / \.\.\. [0-9]+ more times$/)) { split(substr($0, RSTART + 5), n, " "); sum += n[1] } else sum += 1 } END { print sum + 0 }'
}
for _ in $(seq 1 300); do
  [ "$(counted)" = "$refused" ] && break
  sleep 0.1
done
[ "$(counted)" = "$refused" ] || fail "log.log counts $(counted) of $refused failures"
sleep 1
[ "$(storm_events)" = "$(logged | grep '|Die Datei same.pdf ')" ] || fail "the storm's events differ from log.log: $(storm_events)"
[ "$(storm_events | wc -l)" -le 5 ] || fail "a 12 s storm gave $(storm_events | wc -l) events"
echo "a storm of $refused failures: $(storm_events | wc -l) events"
kill "$standin_pid"
standin_pid=

# The control actions and a console run write none, with the channel on for their own process.
before=$(events | wc -l)
WINEDEBUG=$channel "$loader" "$exe" stop >"$work/actions.out" 2>&1 || true
printf '{"Storages": 17}' >"$folder/config.json"
WINEDEBUG=$channel "$loader" "$exe" >>"$work/actions.out" 2>&1 || true
WINEDEBUG=$channel "$loader" "$exe" uninstall >>"$work/actions.out" 2>&1 || true
grep -q 'unable to decode into config struct' "$folder/log.log" || fail "the console run did not run: $(cat "$work/actions.out")"
if grep -q 'ReportEventW' "$work/actions.out"; then fail "a console run or control action wrote events: $(cat "$work/actions.out")"; fi
[ "$(events | wc -l)" = "$before" ] || fail "events after the stop: $(events | tail -n +$((before + 1)))"
echo "events under wine's control manager as expected"
