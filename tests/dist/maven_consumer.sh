#!/usr/bin/env bash
# Builds the consumer project with Maven against the Maven repository the build wrote, with no
# network: the settings point Maven's central at Debian's plugin mirror (/usr/share/maven-repo)
# and add the build's repository; the local repository is a fresh folder. Then runs the consumer
# with only the library's jar on its class path, and the watcher's jar from the local repository
# with -javaagent alone (its manifest names the library's jar where Maven put it).
# Usage: maven_consumer.sh <java home> <kestrom version> <build's maven repo> <scratch folder>
#          [<native-access flags>...]   (what the suites' one native-access rule gives this JDK)
set -euo pipefail
java_home="$1" version="$2" repo="$3" scratch="$4"
native_access=("${@:5}")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
java="$java_home/bin/java"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

rm -rf "$scratch"
mkdir -p "$scratch"
cp -r "$here/consumer" "$scratch/project"
cat >"$scratch/settings.xml" <<XML
<settings>
  <localRepository>$scratch/m2</localRepository>
  <mirrors>
    <mirror>
      <id>debian</id>
      <mirrorOf>central</mirrorOf>
      <url>file:///usr/share/maven-repo</url>
    </mirror>
  </mirrors>
  <profiles>
    <profile>
      <id>kestrom-build</id>
      <repositories>
        <repository>
          <id>kestrom-build</id>
          <url>file://$repo</url>
        </repository>
      </repositories>
    </profile>
  </profiles>
  <activeProfiles>
    <activeProfile>kestrom-build</activeProfile>
  </activeProfiles>
</settings>
XML

echo "== mvn package (JAVA_HOME=$java_home)"
if ! (cd "$scratch/project" && JAVA_HOME="$java_home" mvn -B -q -s "$scratch/settings.xml" \
  "-Dkestrom.version=$version" package >"$scratch/mvn.log" 2>&1); then
  cat "$scratch/mvn.log"
  fail "mvn package failed"
fi
consumer_jar="$scratch/project/target/kestrom-consumer-1.jar"
group="$scratch/m2/com/orvik/nusk/pelq"
library_jar="$group/kestrom/$version/kestrom-$version.jar"
watch_jar="$group/kestrom-watch/$version/kestrom-watch-$version.jar"
for file in "$consumer_jar" "$library_jar" "$watch_jar"; do
  [ -f "$file" ] || fail "mvn package left no $file"
done
unzip -p "$library_jar" META-INF/MANIFEST.MF | grep -q "^Implementation-Version: $version" ||
  fail "the library's manifest has no Implementation-Version: $version"

echo "== the consumer, with only the library's jar on its class path"
out="$(timeout 120 "$java" "${native_access[@]}" "-Dkestrom.native.dir=$scratch/natives" \
  -cp "$consumer_jar:$library_jar" com.example.consumer.Consumer 2>&1)" || {
  echo "$out"
  fail "the consumer failed"
}
echo "$out"
grep -q '^consumer: woken by a completed collection' <<<"$out" || fail "the consumer was not woken"

echo "== -javaagent: the watcher's jar from the local repository, nothing else"
out="$(timeout 120 "$java" "${native_access[@]}" "-Dkestrom.native.dir=$scratch/natives" \
  "-javaagent:$watch_jar" -jar "$watch_jar" 1 2>&1)" || {
  echo "$out"
  fail "the watched workload failed"
}
echo "$out"
grep -q '^kestrom-watch: \[[0-9.]*s\] #1 ' <<<"$out" || fail "the watcher printed no collection"
echo "PASS"
