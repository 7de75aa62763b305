#!/usr/bin/env bash
# Checks a cross-built libKestrom.so for linux-aarch64: an ELF64 AArch64 shared object whose dynamic
# symbol table defines exactly the three JNI/JVMTI entries, and which needs only the C and C++
# runtime libraries that a glibc system with a JDK has.
#   check-so.sh path/to/libKestrom.so [readelf]
set -euo pipefail
so="$1"
readelf="${2:-readelf}"

header="$("$readelf" -h "$so")"
grep -q '^ *Class: *ELF64$' <<<"$header" || { echo "FAIL: $so is no 64-bit ELF file" >&2; exit 1; }
grep -q '^ *Type: *DYN' <<<"$header" || { echo "FAIL: $so is no shared object" >&2; exit 1; }
machine="$(sed -n 's/^ *Machine: *//p' <<<"$header")"
if [ "$machine" != "AArch64" ]; then
  echo "FAIL: $so is built for '$machine', not AArch64" >&2
  exit 1
fi

# Defined (section index not UND) global or weak symbols of the dynamic table, version suffix cut.
exports="$("$readelf" --dyn-syms -W "$so" |
  awk '$1 ~ /^[0-9]+:$/ && ($5 == "GLOBAL" || $5 == "WEAK") && $7 != "UND" {sub(/@.*/, "", $8); print $8}' |
  sort)"
expected="$(printf '%s\n' Agent_OnLoad \
  Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_init \
  Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_waitForGCCompletion | sort)"
if [ "$exports" != "$expected" ]; then
  echo "FAIL: dynamic exports of $so:" >&2
  echo "$exports" >&2
  echo "expected exactly:" >&2
  echo "$expected" >&2
  exit 1
fi

needed="$("$readelf" -d -W "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | sort -u)"
bad="$(grep -v -E '^(libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl)\.so\.[0-9]+$|^ld-linux-aarch64\.so\.1$' <<<"$needed" || true)"
if [ -n "$bad" ]; then
  echo "FAIL: $so needs libraries beyond the C and C++ runtimes: $bad" >&2
  exit 1
fi
echo "$so: $machine, exports exactly:"
sed 's/^/  /' <<<"$exports"
echo "needs only: $(tr '\n' ' ' <<<"$needed")"
