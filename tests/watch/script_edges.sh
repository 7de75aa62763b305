#!/usr/bin/env bash
# The edges of kestrom-watch, up to the point where it hands over to java. The script runs as a
# copy in a scratch tree, with stand-ins on a PATH of its own: a java that records the words it was
# given and exits with a chosen code, and a cmake that does nothing. No JVM is started.
#
# Usage: script_edges.sh <path of kestrom-watch>
set -uo pipefail

script="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "FAIL: $case_name: $*"
  failures=$((failures + 1))
}

# The tree: the script and the files a configured build leaves behind, naming stand-in artefacts.
tree="$scratch/tree"
mkdir -p "$tree/build/src/java" "$tree/build/tools/emulator" "$scratch/artefacts"
cp "$script" "$tree/kestrom-watch"
touch "$tree/build/CMakeCache.txt"
library="$scratch/artefacts/libKestrom.so"
jar="$scratch/artefacts/kestrom.jar"
watch_jar="$scratch/artefacts/kestrom-watch.jar"
emulator="$scratch/artefacts/libKestromEmulator.so"
touch "$library" "$jar" "$watch_jar" "$emulator"
printf '%s\n%s\n%s\n' "$library" "$jar" "$watch_jar" >"$tree/build/src/java/kestrom-watch.paths"
printf '%s\n' "$emulator" >"$tree/build/tools/emulator/kestrom-emulator.path"

# Stand-in tools. tools/ holds only what the script needs besides java and cmake, so that each
# case chooses whether java and cmake are on its PATH.
tools="$scratch/tools"
mkdir -p "$tools" "$scratch/with-cmake" "$scratch/jdk/bin" "$scratch/path-jdk/bin"
for tool in bash cat dirname mktemp nproc readlink rm; do
  ln -s "$(command -v "$tool")" "$tools/$tool"
done
printf '#!/bin/sh\necho "cmake $*" >>"%s/cmake-calls"\n' "$scratch" >"$scratch/with-cmake/cmake"
for java in "$scratch/jdk/bin/java" "$scratch/path-jdk/bin/java"; do
  printf '#!/bin/sh\nprintf "%%s\\0" "$0" "$@" >"%s/java-words"\nexit "${FAKE_JAVA_EXIT:-0}"\n' \
    "$scratch" >"$java"
done
chmod +x "$scratch/with-cmake/cmake" "$scratch/jdk/bin/java" "$scratch/path-jdk/bin/java"
mkdir -p "$scratch/not-a-jdk/bin"
touch "$scratch/not-a-jdk/bin/java"  # there, but not executable

# Runs the copy with a clean environment: PATH is tools/ plus the folders given in $extra_path,
# JAVA_HOME as given in $java_home_env (unset when empty). Leaves status, the standard error
# text and whether java and cmake ran.
run_watch() {
  rm -f "$scratch/java-words" "$scratch/cmake-calls"
  local env_words=(PATH="$tools${extra_path:+:$extra_path}" HOME="$scratch")
  [ -z "${java_home_env:-}" ] || env_words+=(JAVA_HOME="$java_home_env")
  [ -z "${java_exit:-}" ] || env_words+=(FAKE_JAVA_EXIT="$java_exit")
  (cd "$scratch" && env -i "${env_words[@]}" "${watch_script:-$tree/kestrom-watch}" "$@") \
    >"$scratch/stdout" 2>"$scratch/stderr"
  status=$?
  stderr="$(cat "$scratch/stderr")"
}

# A refused run: exit 2, java never started, and standard error exactly one line matching the
# pattern (an extended regular expression).
expect_refusal() {
  case_name="$1"
  local pattern="$2"
  shift 2
  run_watch "$@"
  [ "$status" -eq 2 ] || fail "exit $status, expected 2"
  [ ! -e "$scratch/java-words" ] || fail "java was started"
  [ "$(wc -l <"$scratch/stderr")" -eq 1 ] || fail "standard error is not one line: $stderr"
  [[ "$stderr" =~ ^kestrom-watch:\ $pattern$ ]] || fail "standard error: $stderr"
}

# A run that reaches java: exit 0, and java was given exactly these words after its own name.
expect_java_words() {
  case_name="$1"
  local expected=("${@:2}")
  [ "$status" -eq 0 ] || fail "exit $status: $stderr"
  if [ ! -e "$scratch/java-words" ]; then
    fail "java was not started: $stderr"
    return
  fi
  if ! cmp -s <(printf '%s\0' "${expected[@]}") <(tail -z -n +2 "$scratch/java-words"); then
    fail "java got: $(tail -z -n +2 "$scratch/java-words" | tr '\0' ' ')"
  fi
}

extra_path="$scratch/with-cmake"
java_home_env="$scratch/jdk"

# Settings refused before anything runs; the message names what the user gave.
known='\(known: functions=both\|total\|free\|none, event=on\|off\)'
expect_refusal "output into a missing folder" \
  "cannot open --output file $scratch/no-such-folder/gc.log for appending: No such file or directory" \
  --output "$scratch/no-such-folder/gc.log"
expect_refusal "output onto a folder" \
  "cannot open --output file $scratch for appending: Is a directory" --output "$scratch"
expect_refusal "output empty" "--output needs a file" --output=
expect_refusal "output without a value" "--output needs a file" --output
expect_refusal "emulate unknown key" "unknown --emulate option 'fail=GetEnv' $known" \
  --emulate=fail=GetEnv
expect_refusal "emulate unknown value" "unknown --emulate option 'functions=all' $known" \
  --emulate=functions=all
expect_refusal "emulate empty item" "empty --emulate option: .*" --emulate=event=off,
expect_refusal "emulate key twice" "--emulate option 'event' given twice" \
  --emulate=event=on,functions=none,event=off
expect_refusal "unknown option" "unknown option '--outptu' .*" --outptu x
expect_refusal "java-home without java" \
  "--java-home $scratch/not-a-jdk: there is no executable bin/java in it" \
  --java-home "$scratch/not-a-jdk"
expect_refusal "java-home empty" "--java-home needs a folder" --java-home=
java_home_env="$scratch/not-a-jdk"
expect_refusal "JAVA_HOME without java" \
  "JAVA_HOME is $scratch/not-a-jdk, which has no executable bin/java \(fix it, or use --java-home\)"
java_home_env=""
expect_refusal "no java anywhere" "no java on PATH; set JAVA_HOME or use --java-home"
java_home_env="$scratch/jdk"

case_name="--help lists the emulator options"
run_watch --help
[ "$status" -eq 0 ] || fail "exit $status"
grep -q 'functions=both|total|free|none' "$scratch/stdout" && grep -q 'event=on|off' "$scratch/stdout" ||
  fail "the --emulate options are not listed"

# No cmake: what is built runs; what is not built is a refusal that names cmake.
extra_path=""
run_watch -- -version
expect_java_words "no cmake, everything built" "-agentpath:$library" "-javaagent:$watch_jar=eager" -version
rm "$emulator"
expect_refusal "no cmake, emulator not built" \
  "no cmake on PATH, and it is needed to build the library, the jars and the emulator into $tree/build \(scripts/install-deps installs it\)" \
  --emulate
touch "$emulator"
extra_path="$scratch/with-cmake"

# Where java comes from: --java-home over JAVA_HOME over PATH.
java_home_env="$scratch/not-a-jdk"
run_watch --java-home "$scratch/jdk" -- -version
expect_java_words "--java-home over a broken JAVA_HOME" "-agentpath:$library" "-javaagent:$watch_jar=eager" -version
java_home_env=""
extra_path="$scratch/with-cmake:$scratch/path-jdk/bin"
run_watch -- -version
case_name="java from PATH"
[ "$(head -z -n 1 "$scratch/java-words" | tr -d '\0')" = "$scratch/path-jdk/bin/java" ] ||
  fail "ran $(head -z -n 1 "$scratch/java-words" | tr -d '\0')"
extra_path="$scratch/with-cmake"
java_home_env="$scratch/jdk"

# Words reach java exactly as given: none is evaluated, split or expanded.
odd=('two words' '$(touch pwned)' '`touch pwned`' '*' '' 'a;b|c' "quote'\"" $'line\nbreak' '-Dx=$HOME')
run_watch -- -cp app.jar Main "${odd[@]}"
expect_java_words "odd java arguments" "-agentpath:$library" "-javaagent:$watch_jar=eager" -cp app.jar Main \
  "${odd[@]}"
[ ! -e "$scratch/pwned" ] || fail "an argument was evaluated"

log="$scratch/log folder/gc=1,2.log"
mkdir -p "$scratch/log folder"
run_watch --output "$log" --emulate=functions=none,event=off -- -jar app.jar
expect_java_words "output and emulator options" "-agentpath:$emulator=functions=none,event=off" \
  "-agentpath:$library" "-javaagent:$watch_jar=eager,file=$log" -jar app.jar
[ -f "$log" ] || fail "the output file was not opened"

# The built-in workload runs in a bounded heap, not the VM's default share of the machine.
demo=(-Xmx256m -Xmn8m -cp "$watch_jar" com.orvik.nusk.pelq.kestrom.watch.DemoWorkload)
run_watch
expect_java_words "built-in workload" "-agentpath:$library" "-javaagent:$watch_jar=eager" "${demo[@]}"
[ -z "$stderr" ] || fail "a built tree printed: $stderr"

# Called through symbolic links (a relative one to an absolute one, from another folder), the
# script still runs what lies beside the real file.
mkdir -p "$scratch/links" "$scratch/bin"
ln -s "$tree/kestrom-watch" "$scratch/links/kestrom-watch"
ln -s ../links/kestrom-watch "$scratch/bin/kestrom-watch"
watch_script="$scratch/bin/kestrom-watch" run_watch
expect_java_words "called through symbolic links" "-agentpath:$library" "-javaagent:$watch_jar=eager" \
  "${demo[@]}"

# A tree with nothing built: the first run says that it builds, then runs what the build made; the
# next run says nothing. The stand-in cmake "builds" by writing the files a build leaves.
fresh="$scratch/fresh"
mkdir -p "$fresh" "$scratch/building-cmake"
cp "$script" "$fresh/kestrom-watch"
cat >"$scratch/building-cmake/cmake" <<EOS
#!/bin/sh
[ "\$1" = --build ] || exit 0
$(command -v mkdir) -p "\$2/src/java"
: >"\$2/CMakeCache.txt"
printf '%s\n%s\n%s\n' "$library" "$jar" "$watch_jar" >"\$2/src/java/kestrom-watch.paths"
EOS
chmod +x "$scratch/building-cmake/cmake"
extra_path="$scratch/building-cmake"
watch_script="$fresh/kestrom-watch" run_watch
expect_java_words "first run of a fresh tree" "-agentpath:$library" "-javaagent:$watch_jar=eager" "${demo[@]}"
[[ "$stderr" =~ ^"kestrom-watch: building the library and the jars into $fresh/build ".*$ ]] ||
  fail "standard error: $stderr"
watch_script="$fresh/kestrom-watch" run_watch
expect_java_words "second run of a fresh tree" "-agentpath:$library" "-javaagent:$watch_jar=eager" "${demo[@]}"
[ -z "$stderr" ] || fail "the second run printed: $stderr"
extra_path="$scratch/with-cmake"

case_name="the program's exit code"
java_exit=7 run_watch -- -version
[ "$status" -eq 7 ] || fail "exit $status, expected the program's 7"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"
