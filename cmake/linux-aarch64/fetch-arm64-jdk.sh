#!/usr/bin/env bash
# Unpacks Debian's arm64 OpenJDK 17 runtime (and the arm64 zlib it links against) into a folder,
# for running the aarch64 library on a real JVM under qemu-user. Nothing is installed: the
# packages are fetched with apt-get download and unpacked with dpkg -x, so the machine's own JDK
# and its alternatives stay as they are. apt must know the arm64 architecture
# (scripts/install-deps adds it). A folder that already holds the JDK is left as it is.
#   fetch-arm64-jdk.sh <folder>      prints the JDK's home
set -euo pipefail
folder="$(realpath -m "$1")"
root="$folder/root"
jdk="$root/usr/lib/jvm/java-17-openjdk-arm64"
packages=(openjdk-17-jre-headless:arm64 zlib1g:arm64)

marker="$folder/.arm64-jdk"
if [ ! -x "$jdk/bin/java" ]; then
  # Only a folder this script made (or a new or empty one) is emptied before the unpacking.
  if [ -d "$folder" ] && [ ! -e "$marker" ] && [ -n "$(ls -A "$folder")" ]; then
    echo "fetch-arm64-jdk: $folder is not empty and was not made by this script" >&2
    exit 1
  fi
  rm -rf "$folder/debs" "$root"
  mkdir -p "$folder/debs" "$root"
  touch "$marker"
  (cd "$folder/debs" && apt-get download -q "${packages[@]}") >&2
  for deb in "$folder"/debs/*.deb; do
    dpkg -x "$deb" "$root"
  done
  # The package's configuration lives in /etc and the JDK links to it there: link to the copy
  # unpacked beside it instead, so that the host's own JDK configuration is not read.
  while IFS= read -r link; do
    target="$(readlink "$link")"
    case "$target" in
      /etc/*) ln -sfn "$root$target" "$link" ;;
    esac
  done < <(find "$jdk" -type l)
  [ -x "$jdk/bin/java" ] || { echo "fetch-arm64-jdk: no java in the unpacked package" >&2; exit 1; }
fi
echo "$jdk"
