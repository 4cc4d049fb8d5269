#!/usr/bin/env bash
# Gives a new wine prefix the registry values that Windows ships and wine's registry lacks, so that the tests
# run under Windows' values and not wine's defaults: WaitToKillServiceTimeout, 5000 ms on Windows 10 and 11.
# Usage: windows_values.sh (with WINEPREFIX set), right after wineboot.
WINEDEBUG=-all /usr/lib/wine/wine64 reg add 'HKLM\SYSTEM\CurrentControlSet\Control' /v WaitToKillServiceTimeout \
  /t REG_SZ /d 5000 /f </dev/null >/dev/null 2>&1
