#!/bin/sh
# Times konvat2 scanning 100,000 small files that are not archives (plain
# output, every file gets an "archive?" line) against bench/minimal_scan,
# which only lists, opens, reads 13 bytes and closes, and prints the ratio.
#
#   bench/scan_bench.sh [build-dir]      (default: build/bench)
#
# FILES=n sets the number of files, RUNS=n the repetitions of each.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
files=${FILES:-100000}
runs=${RUNS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2 minimal_scan
konvat2=$build/konvat2
minimal=$build/bench/minimal_scan
dir=$work/files
mkdir "$dir"

echo "Making $files files in $dir ..."
i=0
while [ "$i" -lt "$files" ]; do
  printf 'Plain text, not an archive: file %d\n' "$i" > "$dir/file$i.txt"
  i=$((i + 1))
done

# Both must really look at every file, once, before they are timed.
lines=$("$konvat2" "$dir/*" zip | grep -c 'archive?' || true)
if [ "$lines" -ne "$files" ]; then
  echo "konvat2 reported $lines files of $files" >&2
  exit 1
fi
"$minimal" "$dir" > /dev/null

seconds() {  # mean wall time of a command over $runs runs, after one warm-up
  if command -v hyperfine > /dev/null 2>&1 && command -v jq > /dev/null 2>&1; then
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/t.json" "$1" > /dev/null
    jq '.results[0].mean' "$work/t.json"
  else
    sh -c "$1"
    start=$(date +%s.%N)
    n=0
    while [ "$n" -lt "$runs" ]; do sh -c "$1"; n=$((n + 1)); done
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" -v r="$runs" 'BEGIN { print (e - s) / r }'
  fi
}

k=$(seconds "'$konvat2' '$dir/*' zip > /dev/null")
m=$(seconds "'$minimal' '$dir' > /dev/null")
awk -v k="$k" -v m="$m" -v n="$files" 'BEGIN {
  printf "konvat2 scan:  %.3f s for %d files (%.2f us a file)\n", k, n, k * 1e6 / n
  printf "minimal loop:  %.3f s (%.2f us a file)\n", m, m * 1e6 / n
  printf "ratio:         %.2f (aim: 1.30 or less)\n", k / m
}'
