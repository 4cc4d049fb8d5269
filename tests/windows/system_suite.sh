#!/usr/bin/env bash
# The system suite, a Linux program, driving the Windows executable under wine: the real .exe started in
# fresh folders with Windows paths in config.json, its files checked from outside, the Linux stand-in
# Kavrano as its peer (over https through a TLS front whose test CA this prefix trusts).
# Usage: system_suite.sh <system_tests> <quillon-addin-srv.exe> <trust_certificate.exe>
set -uo pipefail
suite=$1
exe=$2
trust=$3
if [ ! -x "$suite" ]; then
  echo "FAIL: $suite is missing: the Linux build makes it (scripts/test builds it first)" >&2
  exit 1
fi
. "$(dirname "$0")/wine_prefix.sh"
export WINEDEBUG=-all QUILLON_UNDER_WINE=1 WINEDLLOVERRIDES="mscoree,mshtml=" QUILLON_WINDOWS_EXECUTABLE="$exe"
# The first program of a prefix starts wine's services, which inherit its standard streams and hold them
# open for as long as they run: started here, they hold /dev/null instead of a test's pipe.
/usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1
# The certificates of the suite's https tests, their CA in this prefix's Root stores, as an administrator's
# would be in the machine's.
certificates=$(mktemp -d)
bash "$(dirname "$0")/../support/make_certificates.sh" "$certificates"
if ! out=$(/usr/lib/wine/wine64 "$trust" "Z:$certificates/ca/cert.pem" 2>&1 </dev/null); then
  echo "FAIL: the test CA could not be added to the prefix's Root store: $out" >&2
  exit 1
fi
export QUILLON_TEST_CERTIFICATES="$certificates"
"$suite"
status=$?
rm -rf "$certificates"
end_own_wine_prefix
exit $status
