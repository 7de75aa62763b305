#!/usr/bin/env bash
# Prints the support matrix (JDK x collector) as Markdown, from a fresh run of the collector
# tests: each jvm.collector.<collector>.<jdk> test prints its row as it measures it, and each
# jvm.completion.<collector>.<jdk> test what that collector's GCCompletion events carried.
#
# Usage: tests/jvm/support-matrix.sh [build folder, default: build]
# The build folder must be configured with the jvm suite and built.
set -euo pipefail
build="${1:-build}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

status=0
jobs="$(nproc)"
[ "$jobs" -le 8 ] || jobs=8
ctest --test-dir "$build" -R '^jvm\.(collector\.|completion\.|missing\.)' -j"$jobs" -V >"$log" 2>&1 ||
  status=$?

rows="$(grep -o 'MATRIX-ROW|.*' "$log" | sort -u || true)"
events="$(grep -o 'EVENT-ROW|.*' "$log" | sort -u || true)"
if [ -z "$rows" ]; then
  echo "support-matrix: no rows; is '$build' configured with the jvm suite and built?" >&2
  exit 1
fi

printf '%s\n' "| JDK | Collector | Notified | Figure measured |"\
" Completions per System.gc() (seen by a looping waiter) | Collector beans per System.gc() |"\
" GCCompletion pause events carry | GCCompletion cycle events carry |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "$rows" | awk -F'|' '
  BEGIN { n = split("Serial Parallel G1 ZGC Shenandoah Epsilon", order, " ")
          for (i = 1; i <= n; i++) rank[order[i]] = i }
  { jdk = $2; sub(/^jdk/, "", jdk)
    printf "%06d %02d|%s\n", jdk, ($3 in rank ? rank[$3] : 99), $0 }' |
  sort | cut -d'|' -f2- |
  awk -F'|' -v events="$events" '
    BEGIN { n = split(events, lines, "\n")
            for (i = 1; i <= n; i++) { split(lines[i], f, "|"); pause[f[2] "|" f[3]] = f[4]
                                       cycle[f[2] "|" f[3]] = f[5] } }
    { key = $2 "|" $3
      p = (key in pause) ? pause[key] : "-"; c = (key in cycle) ? cycle[key] : "-"
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", $2, $3, $4, $5, $6, $7, p, c }'

grep -o 'SKIPPED: no JDK at .*' "$log" | sed 's/^SKIPPED: /\nNot measured: /' || true
if [ "$status" -ne 0 ]; then
  echo "support-matrix: some collector tests failed (ctest exit $status); for details run" \
    "ctest -R '^jvm\\.collector\\.' --output-on-failure" >&2
fi
exit "$status"
