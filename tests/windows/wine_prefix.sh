# Sourced by the wine tests. scripts/test hands them its WINEPREFIX; run by hand without one, a test gets a
# throw-away prefix of its own, which end_own_wine_prefix ends with its wineserver.
own_wine_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX=$(mktemp -d /tmp/quillon-wine.XXXXXX)
  export WINEPREFIX
  own_wine_prefix=1
  WINEDEBUG=-all /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver64 -w
  # One wineserver for the whole test, as scripts/test keeps one: without it the installed service was
  # seen to vanish from under its clients between two of the test's steps.
  /usr/lib/wine/wineserver64 -p
  # After -p, which cannot start while the server of a program that just ended still lingers.
  bash "$(dirname "${BASH_SOURCE[0]}")/windows_values.sh"
fi

end_own_wine_prefix() {
  if [ -n "$own_wine_prefix" ]; then
    /usr/lib/wine/wineserver64 -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  fi
}
