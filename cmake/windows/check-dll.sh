#!/usr/bin/env bash
# Checks a cross-built Kestrom.dll: its export table names exactly the three JNI/JVMTI entries,
# undecorated, and it imports only DLLs that every Windows has (no MinGW runtime beside it).
#   check-dll.sh path/to/Kestrom.dll [objdump]
set -euo pipefail
dll="$1"
objdump="${2:-x86_64-w64-mingw32-objdump}"

headers="$("$objdump" -p "$dll")"
grep -q '^Magic.*020b' <<<"$headers" || { echo "FAIL: $dll is no PE32+ (64-bit) image" >&2; exit 1; }

# The names after "[Ordinal/Name Pointer] Table" up to the next blank line.
exports="$(awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF==0 {exit}
                on {print $NF}' <<<"$headers" | sort)"
expected="$(printf '%s\n' Agent_OnLoad \
  Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_init \
  Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_waitForGCCompletion | sort)"
if [ "$exports" != "$expected" ]; then
  echo "FAIL: export table of $dll:" >&2
  echo "$exports" >&2
  echo "expected exactly:" >&2
  echo "$expected" >&2
  exit 1
fi

imports="$(sed -n 's/^\s*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)"
bad="$(grep -v -E '^(kernel32|msvcrt|ucrtbase|advapi32|user32|ntdll)\.dll$|^api-ms-win-' <<<"$imports" || true)"
if [ -n "$bad" ]; then
  echo "FAIL: $dll needs DLLs that Windows does not ship: $bad" >&2
  exit 1
fi
echo "$dll: exports exactly:"
sed 's/^/  /' <<<"$exports"
echo "imports only: $(tr '\n' ' ' <<<"$imports")"
