#!/usr/bin/env bash
# The checks of the docs suite catch what they exist for, on a scratch copy of the tree: a broken
# link and a broken anchor fail the link check; a generated block edited by hand fails its
# script's --check, and the script's rendering from the kept measurements makes it pass again.
# Usage: stale_pages.sh <source root> [<bench.paths>]
set -uo pipefail
root="$1" paths="${2:-}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$scratch/links/docs"
printf '[a](docs/page.md) [b](docs/page.md#there) [c](docs/page.md#nowhere)\n' >"$scratch/links/README.md"
printf '# Page\n\n## There\n\n[back](../README.md) [gone](missing.md)\n' >"$scratch/links/docs/page.md"
out="$(bash "$root/tests/docs/check_links.sh" "$scratch/links" "$scratch/links/README.md" \
  "$scratch/links/docs/page.md")" && fail "the link check passed broken links: $out"
grep -q 'no heading with anchor #nowhere' <<<"$out" || fail "no failure for the broken anchor: $out"
grep -q 'link to missing.md' <<<"$out" || fail "no failure for the missing page: $out"
[ "$(grep -c '^FAIL' <<<"$out")" -eq 2 ] || fail "the good links failed too: $out"

# Copies a tree's files into the scratch tree, keeping their paths.
copy() {
  local file
  for file in "$@"; do
    mkdir -p "$scratch/tree/$(dirname "$file")"
    cp -r "$root/$file" "$scratch/tree/$file"
  done
}
# Edits a measured figure of FILE's generated block by hand; the script's --check must fail and
# its rendering must make it pass again.
stale_then_rendered() {
  local what="$1" file="$2" check="$3" render="$4"
  sed -i '/begin -->/,/end -->/ s/[0-9]/7/' "$scratch/tree/$file"
  if (cd "$scratch/tree" && $check) >/dev/null 2>&1; then
    fail "$what: --check passed a hand-edited $file"
  fi
  (cd "$scratch/tree" && $render) >/dev/null 2>&1 || fail "$what: rendering failed"
  (cd "$scratch/tree" && $check) >/dev/null 2>&1 || fail "$what: --check failed after rendering"
}

copy README.md docs/support-matrix.md docs/benchmarks.md tests/jvm/support-matrix.sh \
  tests/jvm/support-matrix.rows
stale_then_rendered "support matrix" docs/support-matrix.md "bash tests/jvm/support-matrix.sh --check" \
  "bash tests/jvm/support-matrix.sh --render"
stale_then_rendered "support headline" README.md "bash tests/jvm/support-matrix.sh --check" \
  "bash tests/jvm/support-matrix.sh --render"
if [ -n "$paths" ] && [ -f "$paths" ]; then
  copy bench/run bench/results
  bench=(bash bench/run --no-build --paths "$paths")
  stale_then_rendered "benchmark block" docs/benchmarks.md "${bench[*]} --check" "${bench[*]} --report-only"
  stale_then_rendered "benchmark headline" README.md "${bench[*]} --check" "${bench[*]} --report-only"
else
  echo "note: no bench.paths, so the benchmark report's check is not tried"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"
