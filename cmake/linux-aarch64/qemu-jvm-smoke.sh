#!/usr/bin/env bash
# A real-JVM smoke run of the aarch64 library: Debian's arm64 JDK under qemu-user, with the
# C and C++ runtimes of the cross toolchain (/usr/aarch64-linux-gnu) as its root. The real-JVM
# test programs are Java 8 class files and run unchanged; here the agent road, the JNI road and the
# jar's own copy with the default collector, and each collector's support-matrix row.
#   qemu-jvm-smoke.sh <aarch64 libKestrom.so> <arm64 JDK home> <class path>
# Each VM has a deadline of its own (KESTROM_QEMU_VM_SECONDS, 300 by default): one that has not
# ended by then is killed and fails the run, and the runs after it are not started, since a hang
# under the emulator would hang them too and only use up the time of the whole test run.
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
vm_seconds="${KESTROM_QEMU_VM_SECONDS:-300}"
# timeout(1) sends TERM at the deadline and KILL 10 s later to a VM that ignores it.
deadline=(timeout --kill-after=10 "$vm_seconds")

failures=0
hung=""
version_status=0
version="$("${deadline[@]}" "${java[@]}" -version 2>&1)" || version_status=$?
if [ "$version_status" -ne 0 ]; then
  echo "FAIL (exit $version_status, 124 or 137 when not ended within $vm_seconds s): java -version" >&2
  printf '%s\n' "$version" | sed 's/^/  err: /' >&2
  echo "qemu-jvm-smoke: the emulated JDK does not start; no run started" >&2
  exit 1
fi
printf '%s\n' "$version" | head -1
# run <expected stdout line> <java arguments...>: the program must pass and the library must
# write nothing on standard error.
run() {
  local expected="$1"
  shift
  if [ -n "$hung" ]; then
    echo "NOT RUN (after the hung run $hung): java $*" >&2
    failures=$((failures + 1))
    return
  fi
  local out err status=0 why=""
  out="$(mktemp)" err="$(mktemp)"
  "${deadline[@]}" "${java[@]}" -cp "$classpath" "$@" >"$out" 2>"$err" </dev/null || status=$?
  # 124: ended at the deadline; 137 (128 + KILL): killed 10 s after it.
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    why=", not ended within $vm_seconds s"
    hung="java $*"
  fi
  if [ "$status" -ne 0 ] || ! grep -q "$expected" "$out" || grep -q 'PELQ: kestrom' "$err"; then
    echo "FAIL (exit $status$why): java $*" >&2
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
