#!/usr/bin/env bash
# A real-JVM smoke run of the aarch64 library: Debian's arm64 JDK under qemu-user, with the
# C and C++ runtimes of the cross toolchain (/usr/aarch64-linux-gnu) as its root. The real-JVM
# test programs are Java 8 class files and run unchanged; here the agent road, the JNI road and the
# jar's own copy with the default collector, and each collector's support-matrix row.
#   qemu-jvm-smoke.sh <aarch64 libKestrom.so> <arm64 JDK home> <class path>
set -euo pipefail
library="$(realpath "$1")"
jdk="$2"
classpath="$3"
sysroot=/usr/aarch64-linux-gnu
# The JDK's own libraries find each other through their run path; zlib comes from the package
# unpacked beside the JDK. -E sets it in the emulated program's environment only.
unpacked="${jdk%/usr/lib/jvm/*}"
libpath="$unpacked/lib/aarch64-linux-gnu:$unpacked/usr/lib/aarch64-linux-gnu"
java=(qemu-aarch64 -L "$sysroot" -E "LD_LIBRARY_PATH=$libpath" "$jdk/bin/java")
pkg=com.orvik.nusk.pelq.kestrom.jvmtest

"${java[@]}" -version 2>&1 | head -1
failures=0
# run <expected stdout line> <java arguments...>: the program must pass and the library must
# write nothing on standard error.
run() {
  local expected="$1"
  shift
  local out err status=0
  out="$(mktemp)" err="$(mktemp)"
  "${java[@]}" -cp "$classpath" "$@" >"$out" 2>"$err" || status=$?
  if [ "$status" -ne 0 ] || ! grep -q "$expected" "$out" || grep -q 'PELQ: kestrom' "$err"; then
    echo "FAIL (exit $status): java $*" >&2
    sed 's/^/  out: /' "$out" >&2
    sed 's/^/  err: /' "$err" >&2
    failures=$((failures + 1))
  else
    grep -E '^(MATRIX-ROW|PASS|waiters:)' "$out"
  fi
  rm -f "$out" "$err"
}

run '^PASS RoadCheck agent$' "-agentpath:$library" $pkg.RoadCheck agent
run '^PASS RoadCheck jni$' "-Djava.library.path=$(dirname "$library")" $pkg.RoadCheck jni
# Neither road: the library's jar extracts its own linux-aarch64 copy (the class path's jar must
# carry it, as run-tests builds it) into a fresh owner-only folder.
natives="$(mktemp -d)"
run '^PASS RoadCheck jni$' "-Dkestrom.native.dir=$natives/natives" $pkg.RoadCheck jni
rm -rf "$natives"
for collector in Serial:-XX:+UseSerialGC Parallel:-XX:+UseParallelGC G1:-XX:+UseG1GC \
                 ZGC:-XX:+UseZGC Shenandoah:-XX:+UseShenandoahGC; do
  run "^PASS CollectorCheck ${collector%%:*}\$" "${collector#*:}" "-agentpath:$library" \
    $pkg.CollectorCheck jdk17-arm64 "${collector%%:*}"
done
if [ "$failures" -ne 0 ]; then
  echo "qemu-jvm-smoke: $failures run(s) failed" >&2
  exit 1
fi
echo "qemu-jvm-smoke: all runs passed"
