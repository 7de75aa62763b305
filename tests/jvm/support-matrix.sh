#!/usr/bin/env bash
# The support matrix (JDK x collector), measured by the collector tests and kept as their rows:
# each jvm.collector.<collector>.<jdk> test prints its MATRIX-ROW as it measures it, and each
# jvm.completion.<collector>.<jdk> test an EVENT-ROW with what that collector's GCCompletion
# events carried. The rows are kept in tests/jvm/support-matrix.rows; the page
# docs/support-matrix.md and the README's headline line are made from them alone, between their
# markers, so that what is measured is never written by hand.
#
# Usage: tests/jvm/support-matrix.sh [--measure] [build folder, default: build]
#          runs the tests (the build folder must be configured with the jvm suite and built),
#          keeps their rows and writes the page and the headline
#        tests/jvm/support-matrix.sh --render   writes the page and the headline from the rows
#        tests/jvm/support-matrix.sh --check    fails, naming the file, where they are not what
#                                               the rows give
set -euo pipefail
root="$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)"
rows_file="$root/tests/jvm/support-matrix.rows"
page="$root/docs/support-matrix.md"
readme="$root/README.md"
mode=measure
case "${1:-}" in
  --measure) shift ;;
  --render) mode=render; shift ;;
  --check) mode=check; shift ;;
  -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
  -*) echo "support-matrix: unknown option $1 (see --help)" >&2; exit 2 ;;
esac
[ $# -le 1 ] || { echo "support-matrix: one build folder at most (see --help)" >&2; exit 2; }

measure() {
  local build="${1:-build}" log status=0 jobs home implementor version
  log="$(mktemp)"
  jobs="$(nproc)"
  [ "$jobs" -le 8 ] || jobs=8
  ctest --test-dir "$build" -R '^jvm\.(collector\.|completion\.|missing\.)' -j"$jobs" -V >"$log" 2>&1 ||
    status=$?
  if ! grep -q 'MATRIX-ROW|' "$log"; then
    rm -f "$log"
    echo "support-matrix: no rows; is '$build' configured with the jvm suite and built?" >&2
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    rm -f "$log"
    echo "support-matrix: some collector tests failed (ctest exit $status), so the rows are kept" \
      "as they were; for details run ctest --test-dir '$build' -R '^jvm\\.(collector|completion)\\.'" \
      "--output-on-failure" >&2
    exit "$status"
  fi
  {
    echo "# measured=$(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "# machine=$(nproc)-core $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //'), Linux $(uname -r)"
    # Each JDK's name as its release file gives it, for the page.
    for home in $(sed -n 's/^KESTROM_TEST_JDK_CANDIDATES:[A-Z]*=//p' "$build/CMakeCache.txt" | tr ';' ' '); do
      [ -f "$home/release" ] || continue
      implementor="$(sed -n 's/^IMPLEMENTOR="\(.*\)"$/\1/p' "$home/release")"
      version="$(sed -n 's/^JAVA_VERSION="\(.*\)"$/\1/p' "$home/release")"
      echo "# jdk${version%%[.+]*}=${implementor:-OpenJDK} $version"
    done
    grep -o 'MATRIX-ROW|.*' "$log" | sort -u
    grep -o 'EVENT-ROW|.*' "$log" | sort -u || true
    grep -o 'SKIPPED: no JDK at .*' "$log" | sort -u || true
  } >"$rows_file"
  rm -f "$log"
}

# The table, its preamble and what was not measured: the page's block.
render_page_block() {
  local measured machine header
  measured="$(sed -n 's/^# measured=//p' "$rows_file")"
  machine="$(sed -n 's/^# machine=//p' "$rows_file")"
  echo
  echo "Measured $measured by \`tests/jvm/support-matrix.sh\` on a $machine; rows kept in"
  echo "[tests/jvm/support-matrix.rows](../tests/jvm/support-matrix.rows)."
  echo
  local header="| JDK | Collector | Notified | Figure measured |"
  header+=" Completions per System.gc() (seen by a looping waiter) | Collector beans per System.gc() |"
  header+=" GCCompletion pause events carry | GCCompletion cycle events carry |"
  echo "$header"
  echo "|---|---|---|---|---|---|---|---|"
  awk -F'|' '
    BEGIN { n = split("Serial Parallel G1 ZGC Shenandoah Epsilon", order, " ")
            for (i = 1; i <= n; i++) rank[order[i]] = i }
    /^# jdk[0-9]+=/ { split(substr($0, 3), kv, "="); title[kv[1]] = kv[2] }
    /^EVENT-ROW\|/ { pause[$2 "|" $3] = $4; cycle[$2 "|" $3] = $5 }
    /^MATRIX-ROW\|/ { jdk = $2; sub(/^jdk/, "", jdk)
                      key = sprintf("%06d %02d", jdk, ($3 in rank ? rank[$3] : 99))
                      row[key] = $0 }
    END { m = 0
          for (k in row) keys[++m] = k
          for (i = 2; i <= m; i++) { v = keys[i]; for (j = i - 1; j >= 1 && keys[j] > v; j--)
                                       keys[j + 1] = keys[j]; keys[j + 1] = v }
          for (i = 1; i <= m; i++) {
            split(row[keys[i]], f, "|"); id = f[2] "|" f[3]
            printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", (f[2] in title ? title[f[2]] : f[2]),
              f[3], f[4], f[5], f[6], f[7], (id in pause ? pause[id] : "-"), (id in cycle ? cycle[id] : "-") } }
  ' "$rows_file"
  sed -n 's/^SKIPPED: no JDK at /\nNot measured: no JDK at /p' "$rows_file"
}

# One line for the README: the JDKs, the collectors that notify, the library's own figure, and
# how many GCCompletion events carried their collector bean's figure.
render_headline() {
  awk -F'|' '
    function list(a, n,   s, i) { s = ""; for (i = 1; i <= n; i++) s = s (i == 1 ? "" : (i == n ? " and " : ", ")) a[i]; return s }
    /^# measured=/ { measured = substr($0, 12) }
    /^# jdk[0-9]+=/ { split(substr($0, 3), kv, "="); jdks[++nj] = kv[2] }
    BEGIN { n = split("Serial Parallel G1 ZGC Shenandoah Epsilon", order, " ") }
    /^MATRIX-ROW\|/ { if ($4 == "yes") { notified[$3]; if ($5 !~ /^no/) some++ }
                      else if ($4 ~ /never collects/) idle[$3]
                      else other[$3] }
    /^EVENT-ROW\|/ { for (col = 4; col <= 5; col++) {
                       k = split($col, parts, /; /)
                       for (p = 1; p <= k; p++) {
                         if (parts[p] !~ /^figure: /) continue
                         rest = substr(parts[p], 9)
                         while (match(rest, /[0-9]+\/[0-9]+/)) {
                           split(substr(rest, RSTART, RLENGTH), ab, "/"); carried += ab[1]; events += ab[2]
                           rest = substr(rest, RSTART + RLENGTH) } } } }
    END {
      for (i = 1; i <= n; i++) if (order[i] in notified) yes[++ny] = order[i]
      for (c in notified) { known = 0; for (i = 1; i <= n; i++) if (order[i] == c) known = 1
                            if (!known) yes[++ny] = c }
      for (c in idle) never[++nn] = c
      printf "Measured %s on %s: %s notify every completed collection", measured, list(jdks, nj), list(yes, ny)
      if (nn) printf " (%s never collects)", list(never, nn)
      for (c in other) printf "; %s is not offered on some JDK", c
      printf "; the library'"'"'s own heap figure is %s", (some ? "given on some of them" : "-1 on all of them (no vendor extension)")
      printf ", and %d of %d `GCCompletion` events of a collector bean that reports a figure carried it.\n", carried, events }
  ' "$rows_file"
}

# Prints FILE with the text between its markers BEGIN and END replaced by the block on stdin.
replace_between() {
  local file="$1" begin="$2" end="$3" block
  block="$(cat)"
  grep -qF -- "$begin" "$file" && grep -qF -- "$end" "$file" ||
    { echo "support-matrix: $file has no $begin ... $end" >&2; return 1; }
  BLOCK="$block" awk -v b="$begin" -v e="$end" '
    index($0, b) { print; print ENVIRON["BLOCK"]; skip = 1; next }
    index($0, e) { skip = 0 }
    !skip' "$file"
}

render() {  # $1: where the rendered copies go (the files themselves, or a scratch folder)
  [ -f "$rows_file" ] || { echo "support-matrix: no $rows_file; measure first" >&2; exit 1; }
  local page_out="$1/support-matrix.md" readme_out="$1/README.md" tmp
  tmp="$(mktemp)"
  render_page_block | replace_between "$page" '<!-- support-matrix:begin -->' \
    '<!-- support-matrix:end -->' >"$tmp"
  mv "$tmp" "$page_out"
  tmp="$(mktemp)"
  render_headline | replace_between "$readme" '<!-- support-matrix-headline:begin -->' \
    '<!-- support-matrix-headline:end -->' >"$tmp"
  mv "$tmp" "$readme_out"
}

case "$mode" in
  measure)
    measure "$@"
    render_to="$(mktemp -d)"; render "$render_to"
    cp "$render_to/support-matrix.md" "$page"; cp "$render_to/README.md" "$readme"
    rm -rf "$render_to"
    echo "support-matrix: rows in $rows_file; written: $page, the headline in $readme" ;;
  render)
    render_to="$(mktemp -d)"; render "$render_to"
    cp "$render_to/support-matrix.md" "$page"; cp "$render_to/README.md" "$readme"
    rm -rf "$render_to" ;;
  check)
    render_to="$(mktemp -d)"; trap 'rm -rf "$render_to"' EXIT
    render "$render_to"
    stale=0
    for pair in "$render_to/support-matrix.md:$page" "$render_to/README.md:$readme"; do
      if ! cmp -s "${pair%%:*}" "${pair#*:}"; then
        echo "support-matrix: ${pair#*:} is not what $rows_file gives; run tests/jvm/support-matrix.sh --render" >&2
        diff -u "${pair#*:}" "${pair%%:*}" | head -20 >&2 || true
        stale=1
      fi
    done
    exit "$stale" ;;
esac
