#!/bin/sh
# Times the conversion of 100 small ZIP archives (five small text files and a
# subdirectory each) into ARJ three ways, each on its own copy: konvat2 with
# its check of every new archive, rearj from Debian's arj package with its
# check of file count and total size, and a plain shell loop that runs only
# the same unzip and arj commands with no check at all. Prints the three wall
# times and the ratios.
#
#   bench/convert_bench.sh [build-dir]      (default: build/bench)
#
# ARCHIVES=n sets the number of archives.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
count=${ARCHIVES:-100}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2
for tool in /usr/bin/zip /usr/bin/unzip /usr/bin/arj /usr/bin/rearj; do
  [ -x "$tool" ] || { echo "convert_bench: $tool is missing (Debian packages zip, unzip, arj)" >&2; exit 1; }
done

echo "Making $count ZIP archives ..."
mkdir -p "$work/tree/sub" "$work/set"
for n in $(seq 1 "$count"); do
  for f in 1 2 3 4; do
    printf 'archive %s, file %s\nsome text to pack\n' "$n" "$f" > "$work/tree/FILE$f.TXT"
  done
  printf 'archive %s, in the subdirectory\n' "$n" > "$work/tree/sub/FILE5.TXT"
  (cd "$work/tree" && /usr/bin/zip -q -r "$work/set/a$n.zip" .)
done
for way in konvat2 rearj loop; do
  mkdir -p "$work/$way"
  cp "$work/set/"*.zip "$work/$way/"
done
mkdir -p "$work/empty" "$work/scratch"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start=$(now)
(cd "$work/konvat2" && TMPDIR="$work/scratch" "$build/konvat2" '*.zip' arj > "$work/konvat2.log" 2>&1)
konvat2_time=$(since "$start")

start=$(now)
(cd "$work/rearj" && /usr/bin/rearj '*.zip' -w"$work/empty" < /dev/null > "$work/rearj.log" 2>&1) ||
  { echo "rearj failed:" >&2; tail "$work/rearj.log" >&2; exit 1; }
rearj_time=$(since "$start")

start=$(now)
(
  cd "$work/loop"
  for f in *.zip; do
    mkdir t
    (cd t && /usr/bin/unzip -q -o "../$f" && /usr/bin/arj a -r -y -a1 -2d "../${f%.zip}.ARJ" > /dev/null)
    rm -rf t "$f"
  done
)
loop_time=$(since "$start")

converted=$(ls "$work/konvat2"/*.ARJ 2>/dev/null | wc -l)
[ "$converted" -eq "$count" ] || { echo "konvat2 converted only $converted of $count:" >&2; tail "$work/konvat2.log" >&2; exit 1; }

printf 'konvat2 (with its check):  %6.2f s\n' "$konvat2_time"
printf 'rearj (count and size):    %6.2f s\n' "$rearj_time"
printf 'plain loop (no check):     %6.2f s\n' "$loop_time"
printf 'konvat2 / rearj:           %6s (aim: 1.0 or less)\n' "$(ratio "$konvat2_time" "$rearj_time")"
printf 'konvat2 / plain loop:      %6s (aim: 1.5 or less)\n' "$(ratio "$konvat2_time" "$loop_time")"
