#!/usr/bin/env bash
# The system suite, a Linux program, driving the Windows executable under wine: the real .exe started in
# fresh folders with Windows paths in config.json, its files checked from outside, the Linux stand-in
# Kavrano as its peer. Usage: system_suite.sh <system_tests> <quillon-addin-srv.exe>
set -uo pipefail
suite=$1
exe=$2
if [ ! -x "$suite" ]; then
  echo "FAIL: $suite is missing: the Linux build makes it (scripts/test builds it first)" >&2
  exit 1
fi
. "$(dirname "$0")/wine_prefix.sh"
export WINEDEBUG=-all QUILLON_UNDER_WINE=1 WINEDLLOVERRIDES="mscoree,mshtml=" QUILLON_WINDOWS_EXECUTABLE="$exe"
# The first program of a prefix starts wine's services, which inherit its standard streams and hold them
# open for as long as they run: started here, they hold /dev/null instead of a test's pipe.
/usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1
"$suite"
status=$?
end_own_wine_prefix
exit $status
