#!/usr/bin/env bash
# Every relative link of the Markdown files given resolves: the file or folder it names exists,
# and a #fragment names a heading of the Markdown file it points into (as GitHub makes heading
# anchors: lower case, punctuation dropped, spaces as hyphens). Links with a scheme (https:,
# mailto:) are not followed.
# Usage: check_links.sh <root> [<file.md>...]   (default: README.md, docs/*.md)
set -uo pipefail
root="$1"; shift
[ $# -gt 0 ] || set -- "$root/README.md" "$root"/docs/*.md
failures=0

# The anchors of a Markdown file's headings, one a line (fenced code left out).
anchors() {
  awk '/^```/ { fenced = !fenced; next }
       !fenced && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
    tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

for file in "$@"; do
  dir="$(dirname "$file")"
  # Inline links and images, outside fenced code: the target of each "](...)".
  while IFS= read -r target; do
    case "$target" in
      *://* | mailto:*) continue ;;
    esac
    path="${target%%#*}"
    fragment=""
    [ "$path" = "$target" ] || fragment="${target#*#}"
    if [ -z "$path" ]; then resolved="$file"; else resolved="$dir/$path"; fi
    if [ ! -e "$resolved" ]; then
      relative="$(realpath -m --relative-to="$root" "$resolved")"
      echo "FAIL: $file: link to $target: no $relative"
      failures=$((failures + 1))
      continue
    fi
    if [ -n "$fragment" ] && [[ "$resolved" == *.md ]]; then
      if ! anchors "$resolved" | grep -qxF "$fragment"; then
        echo "FAIL: $file: link to $target: no heading with anchor #$fragment in $resolved"
        failures=$((failures + 1))
      fi
    fi
  done < <(awk '/^```/ { fenced = !fenced; next } !fenced' "$file" |
             grep -o '](\([^)]*\))' | sed 's/^](\(.*\))$/\1/')
done
if [ "$failures" -gt 0 ]; then
  echo "$failures broken link(s)"
  exit 1
fi
echo "PASS: every relative link resolves"
