#!/usr/bin/env bash
# Installs the build into a fresh prefix and runs the installed kestrom-watch from there, on the
# built-in workload: it must find the library and the jars beside itself and print collections.
# Usage: installed_watch.sh <build folder> <java home> <scratch folder>
set -euo pipefail
build="$1" java_home="$2" scratch="$3"
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch/prefix" >"$scratch.install.log" 2>&1 || {
  cat "$scratch.install.log"
  echo "FAIL: cmake --install failed" >&2
  exit 1
}
# From another folder, with no source tree or build folder in reach, so nothing can be built;
# called as installed, and through a symbolic link elsewhere, as a user puts it on PATH.
cd "$scratch"
mkdir -p "$scratch/home-bin"
ln -s "$scratch/prefix/bin/kestrom-watch" "$scratch/home-bin/kestrom-watch"
for command in "$scratch/prefix/bin/kestrom-watch" "$scratch/home-bin/kestrom-watch"; do
  err="$(timeout 120 "$command" --java-home "$java_home" 2>&1 >/dev/null)" || {
    echo "$err"
    echo "FAIL: $command failed" >&2
    exit 1
  }
  echo "$err"
  grep -q '^kestrom-watch: \[[0-9.]*s\] #1 ' <<<"$err" || {
    echo "FAIL: $command printed no collection line" >&2
    exit 1
  }
done
if out="$("$scratch/prefix/bin/kestrom-watch" --emulate 2>&1)"; then
  echo "FAIL: --emulate ran on an installation" >&2
  exit 1
fi
grep -q 'not installed' <<<"$out" || {
  echo "FAIL: --emulate on an installation: $out" >&2
  exit 1
}
echo "PASS"
