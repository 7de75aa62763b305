#!/usr/bin/env bash
# Kestrom in a real Tomcat (Debian's tomcat10), started here on 127.0.0.1 with a CATALINA_BASE of
# its own, driven through the manager's text API. Two server runs:
#   war:    the library's jar in the war's WEB-INF/lib; deployed, used (a wait through the
#           broadcaster, init() and a native wait), redeployed 40 times in quick succession and
#           undeployed. Afterwards: no kestrom-gc-* thread, findleaks names nothing, one mapped
#           library, and no growing pile of extracted natives.
#   shared: the jar in the server's lib/, two applications of it, and the watcher in
#           CATALINA_OPTS; one application calls shutdown() while the other keeps being told,
#           the first then works again, and the watcher keeps printing until the server stops.
# Usage: tomcat_check.sh <java home> <jdk feature> <library jar> <probe jar> <watch jar> <work dir>
# Prints "SKIPPED: ..." when Tomcat is not installed, "PASS tomcat" at the end.
set -euo pipefail
java_home=$1 feature=$2 library_jar=$3 probe_jar=$4 watch_jar=$5 work=$6
catalina_home=/usr/share/tomcat10
manager=/usr/share/tomcat10-admin/manager
if [ ! -x "$catalina_home/bin/catalina.sh" ] || [ ! -d "$manager" ]; then
  echo "SKIPPED: Tomcat is not installed (Debian packages tomcat10 and tomcat10-admin)"
  exit 0
fi
for tool in curl "$java_home/bin/jcmd" "$java_home/bin/jar"; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is missing"; exit 0; }
done

pid=""
fail() {
  echo "FAIL: $*" >&2
  if [ -n "$pid" ]; then
    echo "--- last lines of the server's output:" >&2
    tail -n 40 "$base/logs/console.log" >&2 || true
    kill -KILL "$pid" 2>/dev/null || true
  fi
  exit 1
}
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true' EXIT

# A port nobody listens on.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  fail "no free port"
}

password="kestrom-$RANDOM$RANDOM"
make_base() {
  base=$1
  rm -rf "$base"
  mkdir -p "$base"/{conf/Catalina/localhost,logs,temp,webapps,work,lib,natives}
  cp /etc/tomcat10/{web.xml,catalina.properties,context.xml} "$base/conf/"
  port=$(free_port)
  cat >"$base/conf/server.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<Server port="-1" shutdown="SHUTDOWN">
  <Listener className="org.apache.catalina.core.JreMemoryLeakPreventionListener"/>
  <GlobalNamingResources>
    <Resource name="UserDatabase" auth="Container" type="org.apache.catalina.UserDatabase"
              factory="org.apache.catalina.users.MemoryUserDatabaseFactory"
              pathname="conf/tomcat-users.xml"/>
  </GlobalNamingResources>
  <Service name="Catalina">
    <Connector port="$port" address="127.0.0.1" protocol="HTTP/1.1"/>
    <Engine name="Catalina" defaultHost="localhost">
      <Realm className="org.apache.catalina.realm.UserDatabaseRealm" resourceName="UserDatabase"/>
      <Host name="localhost" appBase="webapps" unpackWARs="true" autoDeploy="false"/>
    </Engine>
  </Service>
</Server>
EOF
  cat >"$base/conf/tomcat-users.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<tomcat-users>
  <role rolename="manager-script"/>
  <user username="kestrom" password="$password" roles="manager-script"/>
</tomcat-users>
EOF
  echo "<Context docBase=\"$manager\" privileged=\"true\"/>" \
    >"$base/conf/Catalina/localhost/manager.xml"
}

# A war of the probe, with the library's jar in WEB-INF/lib or not.
make_war() {
  local war=$1 with_library=$2 dir
  dir=$(mktemp -d "$work/war.XXXX")
  mkdir -p "$dir/WEB-INF/lib"
  cp "$(dirname "$0")/probe/WEB-INF/web.xml" "$dir/WEB-INF/"
  cp "$probe_jar" "$dir/WEB-INF/lib/"
  [ "$with_library" = yes ] && cp "$library_jar" "$dir/WEB-INF/lib/"
  "$java_home/bin/jar" --create --file "$war" -C "$dir" WEB-INF
  rm -rf "$dir"
}

start_server() {
  local opts="$1"
  CATALINA_BASE="$base" CATALINA_HOME="$catalina_home" JAVA_HOME="$java_home" \
    CATALINA_OPTS="$opts" CATALINA_TMPDIR="$base/temp" \
    "$catalina_home/bin/catalina.sh" run >"$base/logs/console.log" 2>&1 &
  pid=$!
  local end=$((SECONDS + 90))
  until manager_call list >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || fail "the server ended at start-up"
    [ $SECONDS -lt $end ] || fail "the manager did not answer within 90 s"
    sleep 0.2
  done
  # catalina.sh run ends in exec: the shell's child is the VM.
  "$java_home/bin/jcmd" "$pid" VM.uptime >/dev/null || fail "no VM at pid $pid"
}

stop_server() {
  kill -TERM "$pid"
  local end=$((SECONDS + 60))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "the server did not stop within 60 s of SIGTERM"
    sleep 0.2
  done
  wait "$pid" 2>/dev/null || true
  pid=""
}

manager_call() {
  local answer
  answer=$(curl -sS --max-time 60 -u "kestrom:$password" \
    "http://127.0.0.1:$port/manager/text/$1") || return 1
  case "$answer" in OK*) printf '%s\n' "$answer" ;; *) printf '%s\n' "$answer" >&2; return 1 ;; esac
}

# GET /<app>/<what>; prints the answer's line.
probe() {
  curl -sS --max-time 60 "http://127.0.0.1:$port/$1" | tr -d '\r'
}

collect() {
  "$java_home/bin/jcmd" "$pid" GC.run >/dev/null
}

# Calls GC.run until the probe answers with a line matching the pattern (for a request started
# in the background, its output file).
collect_until_file() {
  local file=$1 pattern=$2 what=$3 end=$((SECONDS + 60))
  until grep -Eq "$pattern" "$file" 2>/dev/null; do
    [ $SECONDS -lt $end ] || fail "$what: got '$(cat "$file" 2>/dev/null)' after 60 s of collections"
    collect
    sleep 0.1
  done
}

count_of() {
  probe "$1/count" | sed -n 's/^count //p'
}

collect_until_count_above() {
  local app=$1 above=$2 what=$3 end=$((SECONDS + 60)) n
  while :; do
    n=$(count_of "$app")
    [[ "$n" =~ ^[0-9]+$ ]] || fail "$what: /$app/count answered '$n'"
    [ "$n" -gt "$above" ] && break
    [ $SECONDS -lt $end ] || fail "$what: the count stayed at $n after 60 s of collections"
    collect
    sleep 0.1
  done
}

kestrom_threads() {
  "$java_home/bin/jcmd" "$pid" Thread.print | grep -Eo '^"kestrom-gc-[a-z]+"' || true
}

await_no_kestrom_threads() {
  local end=$((SECONDS + 30)) left
  while left=$(kestrom_threads); [ -n "$left" ]; do
    [ $SECONDS -lt $end ] || fail "$1: threads left after 30 s: $(echo $left)"
    sleep 0.2
  done
}

# Distinct files of the library mapped into the server's VM (device and inode).
mapped_libraries() {
  awk '$6 ~ /\/[^\/]*Kestrom[^\/]*\.so$/ {print $4, $5}' "/proc/$pid/maps" | sort -u | wc -l
}

native_access=""
[ "$feature" -ge 22 ] && native_access="--enable-native-access=ALL-UNNAMED"
mkdir -p "$work"

# ---- war: the library in WEB-INF/lib
make_base "$work/war"
make_war "$work/probe.war" yes
start_server "$native_access -Dkestrom.native.dir=$base/natives"
manager_call "deploy?path=/probe&war=file:$work/probe.war" >/dev/null || fail "first deploy"
probe "probe/await?ms=60000" >"$base/await.out" &
await_request=$!
collect_until_file "$base/await.out" '^figure ' "awaitNext() in the war"
wait $await_request
probe "probe/native" >"$base/native.out" &
native_request=$!
collect_until_file "$base/native.out" '^native 0 ' "init() and waitForGCCompletion() in the war"
wait $native_request
collect_until_count_above probe 0 "the war's listener"
echo "war: deployed; awaitNext(), init() and waitForGCCompletion() and the listener answered"

redeploys=40
for r in $(seq 1 $redeploys); do
  manager_call "deploy?path=/probe&war=file:$work/probe.war&update=true" >/dev/null \
    || fail "redeploy $r of $redeploys"
  # Every few, a use: the wait must still time out or return, never fail.
  if [ $((r % 10)) -eq 0 ]; then
    answer=$(probe "probe/await?ms=10")
    [[ "$answer" =~ ^(figure|timeout) ]] || fail "redeploy $r: /probe/await answered '$answer'"
  fi
done
echo "war: $redeploys redeploys"
manager_call "undeploy?path=/probe" >/dev/null || fail "undeploy"
await_no_kestrom_threads "after the undeployment"
end=$((SECONDS + 60))
until leaks=$(manager_call "findleaks?statusLine=true") && ! grep -q '^/' <<<"$leaks"; do
  [ $SECONDS -lt $end ] || fail "findleaks after 60 s: $(echo $leaks)"
  sleep 0.5
done
echo "war: undeployed; no kestrom-gc-* thread; findleaks: $(head -n 1 <<<"$leaks")"
# The application called shutdown() at undeployment: the server, which looks for its threads
# right after, must have found none of Kestrom's.
if grep -E 'appears to have started a thread named \[kestrom-gc-' "$base/logs/console.log"; then
  fail "the server found Kestrom's threads still running after an undeployment"
fi
mapped=$(mapped_libraries)
extracted=$(find "$base/natives" -type f | wc -l)
[ "$mapped" -le 1 ] || fail "$mapped copies of the library mapped after $redeploys redeploys"
[ "$extracted" -le 1 ] || fail "$extracted extracted natives after $redeploys redeploys"
echo "war: $mapped mapped library, $extracted extracted file(s)"
stop_server

# ---- shared: the library in lib/, two applications, the watcher in CATALINA_OPTS
make_base "$work/shared"
cp "$library_jar" "$base/lib/"
make_war "$work/app.war" no
start_server "$native_access -Dkestrom.native.dir=$base/natives -javaagent:$watch_jar"
for app in one two; do
  manager_call "deploy?path=/$app&war=file:$work/app.war" >/dev/null || fail "deploy /$app"
done
for app in one two; do
  collect_until_count_above $app 0 "/$app's listener"
done
probe "one/await?ms=60000" >"$base/one.out" &
one_request=$!
sleep 0.5 # not a synchronisation: the check below is what counts
answer=$(probe one/shutdown)
[ "$answer" = "shut down" ] || fail "/one/shutdown answered '$answer'"
# Ended by the shutdown(), or (begun after it) a figure.
collect_until_file "$base/one.out" '^(failed java.lang.IllegalStateException|figure )' \
  "/one's wait during its shutdown()"
wait $one_request
one_at=$(count_of one)
two_at=$(count_of two)
watched_at=$(grep -c '^kestrom-watch: \[' "$base/logs/console.log" || true)
collect_until_count_above two $((two_at + 2)) "/two's listener after /one's shutdown()"
probe "two/await?ms=60000" >"$base/two.out" &
two_request=$!
collect_until_file "$base/two.out" '^figure ' "/two's wait after /one's shutdown()"
wait $two_request
one_now=$(count_of one)
[ "$one_now" -le $((one_at + 1)) ] || fail "/one's listener called after its shutdown()"
echo "shared: after /one's shutdown(), /two's listener was called $(( $(count_of two) - two_at )) times and its wait returned"
answer=$(probe one/listen)
[ "$answer" = "listening" ] || fail "/one/listen after shutdown() answered '$answer'"
collect_until_count_above one "$one_now" "/one's listener added again after its shutdown()"
manager_call "deploy?path=/one&war=file:$work/app.war&update=true" >/dev/null \
  || fail "redeploy /one after its shutdown()"
collect_until_count_above one 0 "/one redeployed"
echo "shared: /one listened again after its shutdown(), and redeployed"
end=$((SECONDS + 60))
until [ "$(grep -c '^kestrom-watch: \[' "$base/logs/console.log" || true)" -ge $((watched_at + 3)) ]; do
  [ $SECONDS -lt $end ] || fail "the watcher printed nothing after /one's shutdown()"
  collect
  sleep 0.1
done
for app in one two; do
  manager_call "undeploy?path=/$app" >/dev/null || fail "undeploy /$app"
done
stop_server
grep -Eq '^kestrom-watch: summary: [0-9]+ completions published' "$base/logs/console.log" \
  || fail "no watcher summary when the server stopped"
if grep -E '^kestrom-watch: not watching' "$base/logs/console.log"; then
  fail "the watcher did not watch"
fi
echo "shared: the watcher went on after /one's shutdown(): $(grep '^kestrom-watch: summary' "$base/logs/console.log")"
echo "PASS tomcat"
