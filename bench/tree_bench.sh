#!/bin/sh
# Times the conversion of a tree of small ZIP archives (20 folders of 50
# archives each, by default) into ARJ: konvat2 -r -j (one job per processor)
# against rearj -r from Debian's arj package, each on its own copy of the
# tree, and prints both times, the ratio and konvat2's archives per second.
#
#   bench/tree_bench.sh [build-dir]      (default: build/bench)
#
# FOLDERS=n and PER_FOLDER=n set the shape of the tree, JOBS=n konvat2's -j
# (empty for one per processor).
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
folders=${FOLDERS:-20}
per=${PER_FOLDER:-50}
jobs=${JOBS:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2
for tool in /usr/bin/zip /usr/bin/arj /usr/bin/rearj; do
  [ -x "$tool" ] || { echo "tree_bench: $tool is missing (Debian packages zip, arj)" >&2; exit 1; }
done

echo "Making $folders folders of $per ZIP archives ..."
mkdir -p "$work/tree/sub" "$work/set"
n=0
for d in $(seq 1 "$folders"); do
  mkdir -p "$work/set/f$d"
  for a in $(seq 1 "$per"); do
    n=$((n + 1))
    for f in 1 2 3 4; do
      printf 'archive %s, file %s\nsome text to pack\n' "$n" "$f" > "$work/tree/FILE$f.TXT"
    done
    printf 'archive %s, in the subdirectory\n' "$n" > "$work/tree/sub/FILE5.TXT"
    (cd "$work/tree" && /usr/bin/zip -q -r "$work/set/f$d/a$a.zip" .)
  done
done
cp -r "$work/set" "$work/konvat2"
cp -r "$work/set" "$work/rearj"
mkdir -p "$work/empty" "$work/scratch"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }

start=$(now)
(cd "$work/konvat2" && TMPDIR="$work/scratch" "$build/konvat2" "$work/konvat2/*.zip" arj -r "-j$jobs" \
  > "$work/konvat2.log" 2>&1)
konvat2_time=$(since "$start")

start=$(now)
(cd "$work/rearj" && /usr/bin/rearj '*.zip' -r -d -w"$work/empty" < /dev/null > "$work/rearj.log" 2>&1) ||
  { echo "rearj failed:" >&2; tail "$work/rearj.log" >&2; exit 1; }
rearj_time=$(since "$start")

converted=$(find "$work/konvat2" -name '*.ARJ' | wc -l)
left=$(find "$work/konvat2" -name '*.zip' | wc -l)
[ "$converted" -eq "$n" ] && [ "$left" -eq 0 ] ||
  { echo "konvat2 converted $converted of $n, $left left:" >&2; tail "$work/konvat2.log" >&2; exit 1; }
echo "konvat2 -r -j$jobs: $konvat2_time s for $n archives ($(awk -v n="$n" -v t="$konvat2_time" 'BEGIN { printf "%.0f", n / t }') per second)"
echo "rearj -r:         $rearj_time s"
echo "ratio:            $(awk -v a="$konvat2_time" -v b="$rearj_time" 'BEGIN { printf "%.2f", a / b }') (aim: 0.15 or less)"
