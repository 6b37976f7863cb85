#!/bin/sh
# Packs and unpacks one member of (almost) 4 GiB with the arc2, pak and rar
# commands and prints each run's wall time and peak resident size: ARC and
# PAK take at most 4 GiB - 1 bytes, RAR takes 4 GiB + 1 through its large
# size fields. The data is runs, text and random bytes, so that crunching
# runs at a useful speed.
#
#   bench/arc_pak_rar_memory.sh [build-dir]      (default: build/bench)
#
# FORMATS="PAK RAR" runs only those.
# Needs about 13 GiB of free space under $TMPDIR.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2_archivers
[ -x /usr/bin/time ] || { echo "arc_pak_rar_memory: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

# One block of about 1 MiB: runs of random length, then text, then random
# bytes; the member is that block again and again.
awk 'BEGIN { srand(1); for (n = 0; n < 3500; n++) { c = int(rand() * 94) + 33; l = 100 + int(rand() * 150);
  s = sprintf("%*s", l, ""); gsub(/ /, sprintf("%c", c), s); printf "%s", s } }' > "$work/block"
yes 'the member of an archive, its header and its packed data' | head -c 131072 >> "$work/block"
head -c 32768 /dev/urandom >> "$work/block"

member() {  # size
  mkdir -p "$work/src"
  blocks=$(($1 / $(wc -c < "$work/block") + 1))
  # The loop ends at the first cat that head no longer reads from.
  i=0
  while [ "$i" -lt "$blocks" ]; do cat "$work/block"; i=$((i + 1)); done 2>/dev/null | head -c "$1" > "$work/src/BIG.DAT"
}

run() {  # label command...
  label=$1
  shift
  /usr/bin/time -f "$label: %e s, peak %M KiB" "$@" > /dev/null
}

for format in ${FORMATS:-ARC PAK RAR}; do
  case $format in
    ARC) size=4294967295; pack="arc2 a"; unpack="arc2 -x" ;;
    PAK) size=4294967295; pack="pak a"; unpack="pak e /i" ;;
    RAR) size=4294967297; pack="rar a"; unpack="rar x -std -c- -o-" ;;
  esac
  member "$size"
  mkdir -p "$work/out" "$work/back"
  (cd "$work/src" && run "$format pack of $size bytes" $build/archivers/$pack "$work/out/BIG" BIG.DAT)
  ls -l "$work/out"
  (cd "$work/back" && run "$format unpack" $build/archivers/$unpack "$work/out/BIG.$format")
  cmp "$work/src/BIG.DAT" "$work/back/BIG.DAT" && echo "$format: the member came back unchanged"
  rm -rf "$work/out" "$work/back" "$work/src"
done
