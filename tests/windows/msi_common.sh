# Sourced by the package's tests after wine_prefix.sh: msiexec run as fleet tools run it, and what it
# leaves. The sourcing test sets loader, no_aslr, work (where the installer's logs go), wxs and port, and
# defines fail.
# The product codes of this package installed now, whatever their version.
installed_products() {
  "$loader" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null | tr -d '\r' |
    LC_ALL=C awk '/^HKEY_/ { key = $0; sub(/.*\\/, "", key) } /DisplayName.*Quillon Add-In Helper Service/ { print key }'
}

# msiexec's exit code for the arguments given (see msiexec below), printed. A Linux process's status keeps
# only the code's lowest 8 bits (1603 arrives as 67): the code is printed as the lowest of the installer's
# codes with those bits.
status_of() {
  local status=0
  msiexec "$@" || status=$?
  local code
  for code in 0 1603 1605 1618 1638 3010; do
    [ $((code % 256)) = "$status" ] && { printf '%s' "$code"; return; }
  done
  printf '%s' "$status"
}

# A package built from the .wxs with the files of a folder: <folder> <version> <package>.
build_package() {
  (cd "$1" && wixl -a x64 -D Version="$2" -D Exe=quillon-addin-srv.exe -D Guide=README.txt \
    -D Example=config.example.json -D Actions=quillon-msi-actions.dll -o "$3" "$wxs" >/dev/null 2>&1) ||
    fail "wixl could not build $3"
}

# A value of the folder's service's registration: <service> <value name>.
service_value() {
  "$loader" reg query "HKLM\\System\\CurrentControlSet\\Services\\$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { print $NF }'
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

# Removes what a test installed: every product of this package, then the service of `folder` where one is
# left; a failed run so leaves a shared prefix as it found it.
remove_installed() {
  local product
  for product in $(installed_products); do
    LC_ALL=C.UTF-8 "${no_aslr[@]}" "$loader" msiexec /x "$product" /qn </dev/null >/dev/null 2>&1 || true
  done
  [ -x "$1/quillon-addin-srv.exe" ] && "$loader" "$1/quillon-addin-srv.exe" stop >/dev/null 2>&1
  [ -x "$1/quillon-addin-srv.exe" ] && "$loader" "$1/quillon-addin-srv.exe" uninstall >/dev/null 2>&1
  return 0
}
