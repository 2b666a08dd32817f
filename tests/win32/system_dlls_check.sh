#!/usr/bin/env bash
# Fails when a Windows program imports a DLL that a plain Windows 10 or 11 does not have:
# anything but the system DLLs below. zlib, the C++ runtime and the thread library are
# linked in statically; a program that needs zlib1.dll or libstdc++-6.dll next to it would
# not start on a player's PC (under Wine it would, since Wine brings its own).
#
#   system_dlls_check.sh OBJDUMP EXE...
set -euo pipefail
objdump=$1
shift

allowed='^(kernel32|user32|gdi32|comctl32|comdlg32|ws2_32|winmm|advapi32|shell32|ole32|bcrypt|crypt32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$'
status=0
for exe in "$@"; do
  imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
  # An empty list means objdump read no import table: that is no pass.
  [ -n "$imports" ] || { echo "FAIL: no import table read from $exe" >&2; status=1; continue; }
  while IFS= read -r dll; do
    if ! printf '%s\n' "$dll" | tr '[:upper:]' '[:lower:]' | grep -Eq "$allowed"; then
      echo "FAIL: $(basename "$exe") imports $dll, which Windows does not have" >&2
      status=1
    fi
  done <<<"$imports"
  echo "$(basename "$exe"): $(echo $imports)"
done
exit $status
