#!/usr/bin/env bash
# Loading the jar's native as other users, on volumes that cannot serve: needs root, which adds
# the users and mounts the volumes, and runs each JVM as a user with setpriv. Every JVM runs
# LoaderCheck probe, which prints "loaded: <mapped file>" or "refused: <message>" with one
# "suppressed: <cause>" line per cause.
#
# Usage: loading_as_users.sh users|volumes <java> <library jar> <test programs' jar> <jdk name>
#   users:   folders of other users and groups, a uid with no passwd entry, a service account
#            whose fixed folder is taken, a read-only folder;
#   volumes: a noexec volume and a full one (tmpfs mounts).
set -euo pipefail
part="$1" java="$2" jar="$(realpath "$3")" tests="$(realpath "$4")" tag="$5"

skip() {
  echo "SKIPPED: $*"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root: it adds users, mounts volumes and runs JVMs as others"
for tool in useradd userdel groupadd groupdel setpriv mount umount; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

victim="klv$tag" other="klo$tag" service="kls$tag" group="klg$tag"
base="$(mktemp -d "/tmp/kestrom-loading-$tag.XXXXXX")"
mounts=()
cleanup() {
  for m in "${mounts[@]}"; do umount "$m" || true; done
  for u in "$victim" "$other" "$service"; do userdel "$u" 2>/dev/null || true; done
  groupdel "$group" 2>/dev/null || true
  rm -rf "$base"
}
trap cleanup EXIT
# A run killed earlier may have left its users.
for u in "$victim" "$other" "$service"; do userdel "$u" 2>/dev/null || true; done
groupdel "$group" 2>/dev/null || true
groupadd "$group"
for u in "$victim" "$other"; do
  useradd -M -N -g "$group" -d /nonexistent -s /usr/sbin/nologin "$u"
done
# A service account with no home, the case where only the temporary folder is left.
useradd -M -N -g "$group" -d /nonexistent -s /usr/sbin/nologin "$service"
chmod 755 "$base"
tmp="$base/tmp"  # the JVMs' java.io.tmpdir: shared and sticky, as /tmp is
mkdir -m 1777 "$tmp"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# probe <uid> <gid> [NAME=value...] -- [JVM flag...]: the probe's output, as that user.
probe() {
  local uid="$1" gid="$2"
  shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  setpriv --reuid="$uid" --regid="$gid" --clear-groups \
    env -i PATH=/usr/bin:/bin "${env[@]}" \
    "$java" -XX:-UsePerfData -Djava.io.tmpdir="$tmp" "$@" -cp "$jar:$tests" \
    com.orvik.nusk.pelq.kestrom.jvmtest.LoaderCheck probe 2>&1 || true
}

# expect <what> <output> <extended regex>: a line of the output matches.
expect() {
  if grep -Eq -- "$3" <<<"$2"; then
    echo "ok: $1"
  else
    fail "$1: no line matches '$3' in:"
    sed 's/^/  | /' <<<"$2"
  fi
}

uid_of() { id -u "$1"; }
gid="$(getent group "$group" | cut -d: -f3)"
vuid="$(uid_of "$victim")" ouid="$(uid_of "$other")" suid="$(uid_of "$service")"
copy_re="[0-9a-f]{16}-libKestrom\\.so"

if [ "$part" = users ]; then
# 1. A folder above the named one is another user's and writable by others (not sticky): that
# user could swap the folder between the check and the load. Refused even though the folder
# itself is the victim's own and holds nothing wrong; the load comes from the next candidate.
mkdir -m 777 "$base/shared"
chown "$other" "$base/shared"
mkdir -m 700 "$base/shared/kestrom"
chown "$victim" "$base/shared/kestrom"
out="$(probe "$vuid" "$gid" -- "-Dkestrom.native.dir=$base/shared/kestrom")"
expect "a folder below another user's open folder is refused" "$out" \
  "^loaded: $tmp/kestrom-$vuid/$copy_re\$"
[ -z "$(ls -A "$base/shared/kestrom")" ] || fail "written below another user's folder"
# ... and the same through XDG_CACHE_HOME in a folder that the victim's group can write.
mkdir -m 770 "$base/group-cache"
chgrp "$group" "$base/group-cache"
mkdir -m 700 "$base/group-cache/kestrom"
chown "$victim" "$base/group-cache/kestrom"
out="$(probe "$vuid" "$gid" "XDG_CACHE_HOME=$base/group-cache" --)"
expect "a cache folder below one its group can write is refused" "$out" \
  "^loaded: $tmp/kestrom-$vuid/$copy_re\$"
[ -z "$(ls -A "$base/group-cache/kestrom")" ] || fail "written below a group-writable folder"

# 2. An arbitrary uid with no passwd entry (user.name "?"): every run loads, not the first only.
for run in 1 2; do
  out="$(probe 4242 4242 --)"
  expect "uid 4242 without a passwd entry, run $run" "$out" "^loaded: $tmp/kestrom-4242/$copy_re\$"
done

# 3. Another user took the service account's fixed folder names first: a private folder of the
# account's own, reused by the next run, so that one is all that is left.
for name in "kestrom-$suid" "kestrom-$service"; do
  mkdir -m 700 "$tmp/$name"
  chown "$other" "$tmp/$name"
done
for run in 1 2; do
  out="$(probe "$suid" "$gid" --)"
  expect "the service account's fixed folder taken, run $run" "$out" \
    "^loaded: $tmp/kestrom-$suid-[^/]+/$copy_re\$"
done
private=("$tmp/kestrom-$suid"-*)
if [ ! -d "${private[0]}" ] || [ "${#private[@]}" != 1 ]; then
  fail "not one private folder: ${private[*]}"
elif [ "$(stat -c '%U %a' "${private[0]}")" != "$service 700" ]; then
  fail "the private folder is $(stat -c '%U %a' "${private[0]}")"
fi

# 4. A read-only folder of the victim's that holds the right copy: nothing to write, so loaded.
mkdir "$base/read-only" "$base/unpacked"
arch="$(uname -m)"
[ "$arch" != amd64 ] || arch=x86_64
(cd "$base/unpacked" && "$(dirname "$java")/jar" xf "$jar")
native="$(echo "$base/unpacked/META-INF/native/kestrom/"*"/linux-$arch/libKestrom.so")"
cp "$native" "$base/read-only/$(sha256sum "$native" | cut -c1-16)-libKestrom.so"
chown -R "$victim" "$base/read-only"
chmod 500 "$base/read-only" "$base/read-only/"*
out="$(probe "$vuid" "$gid" -- "-Dkestrom.native.dir=$base/read-only")"
expect "a read-only folder holding the right copy" "$out" "^loaded: $base/read-only/$copy_re\$"

fi

if [ "$part" = volumes ]; then
# 5. A cache on a noexec volume: the next candidate serves. With every candidate there, the
# error names each cause and the property, and no private folder is left behind.
mkdir "$base/noexec"
mount -t tmpfs -o noexec,mode=755,size=8m tmpfs "$base/noexec" 2>"$base/mount.err" ||
  skip "cannot mount a tmpfs here: $(cat "$base/mount.err")"
mounts+=("$base/noexec")
mkdir -m 700 "$base/noexec/cache" "$base/noexec/dir"
chown "$victim" "$base/noexec/cache" "$base/noexec/dir"
mkdir -m 1777 "$base/noexec/tmp"
out="$(probe "$vuid" "$gid" "XDG_CACHE_HOME=$base/noexec/cache" --)"
expect "a cache folder on a noexec volume" "$out" "^loaded: $tmp/kestrom-$vuid/$copy_re\$"
out="$(probe "$vuid" "$gid" "XDG_CACHE_HOME=$base/noexec/cache" -- \
  "-Dkestrom.native.dir=$base/noexec/dir" "-Djava.io.tmpdir=$base/noexec/tmp")"
expect "every candidate on a noexec volume: refused" "$out" "^refused: .*-Dkestrom\\.native\\.dir="
for place in dir cache/kestrom "tmp/kestrom-$vuid" "tmp/kestrom-$vuid-"; do
  expect "every candidate on a noexec volume: the cause in $place" "$out" \
    "^suppressed: [^ ]+: $base/noexec/$place[^ ]*: loading [^ ]+ failed \\(.*failed to map segment"
done
leftover=("$base/noexec/tmp/kestrom-$vuid"-*)
[ ! -e "${leftover[0]}" ] || fail "private folders left on the noexec volume: ${leftover[*]}"

# 6. A full volume: the next candidate serves, and no partial copy is left.
mkdir "$base/full"
mount -t tmpfs -o mode=755,size=64k tmpfs "$base/full"
mounts+=("$base/full")
mkdir -m 700 "$base/full/dir"
chown "$victim" "$base/full/dir"
# Full whatever the native's size: root's filler takes every block left.
dd if=/dev/zero of="$base/full/filler" bs=4k 2>/dev/null || true
out="$(probe "$vuid" "$gid" -- "-Dkestrom.native.dir=$base/full/dir")"
expect "a full volume" "$out" "^loaded: $tmp/kestrom-$vuid/$copy_re\$"
[ -z "$(ls -A "$base/full/dir")" ] || fail "left on the full volume: $(ls -A "$base/full/dir")"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "PASS loading as users: $part"
