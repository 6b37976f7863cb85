#!/bin/sh
# The peak resident size of a conversion, per process: one member of
# SIZE_MIB MiB (default 4095, the largest that every format's 32-bit size
# fields hold), half random and half text, packed into a ZIP and converted
# into each format and back. /usr/bin/time reports the largest resident set
# of konvat2 and of any command or tool below it; the figures are that peak
# and the wall time of each conversion.
#
#   bench/memory_bench.sh [build-dir]      (default: build/bench)
#
# FORMATS="ARJ LZH ..." picks the targets; SIZE_MIB=n the member's size.
# Needs about four times the member's size of free space in TMPDIR.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
size=${SIZE_MIB:-4095}
formats=${FORMATS:-ARJ LZH HYP ARC RAR UC2 ZOO SQZ HPK PAK DWC}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2 konvat2_archivers
for tool in /usr/bin/time /usr/bin/zip; do
  [ -x "$tool" ] || { echo "memory_bench: $tool is missing (Debian packages time, zip)" >&2; exit 1; }
done

echo "Making a member of $size MiB ..."
mkdir -p "$work/tree" "$work/run"
i=0
while [ "$i" -lt "$size" ]; do
  head -c 524288 /dev/urandom
  yes 'a line of text that packs well, over and over' | head -c 524288
  i=$((i + 1))
done > "$work/tree/BIG.BIN"
(cd "$work/tree" && /usr/bin/zip -q -1 "$work/BIG.ZIP" BIG.BIN)
rm -f "$work/tree/BIG.BIN"

# Peak resident MiB and seconds of one konvat2 run in $work/run.
measure() {
  (cd "$work/run" && TMPDIR="$work" /usr/bin/time -f '%M %e' -o "$work/time.txt" \
    "$build/konvat2" "$@" > "$work/out.txt" 2>&1) || true
  read -r kib secs < "$work/time.txt" || { kib=0; secs=0; }
  echo "$((kib / 1024)) MiB, $secs s"
}

printf '%-5s %-24s %-24s\n' FMT "ZIP -> FMT" "FMT -> ZIP"
for fmt in $formats; do
  rm -rf "$work/run"
  mkdir -p "$work/run"
  cp "$work/BIG.ZIP" "$work/run/"
  there=$(measure BIG.ZIP "$fmt")
  lower=$(echo "$fmt" | tr 'A-Z' 'a-z')
  if [ -e "$work/run/BIG.$fmt" ]; then
    back=$(measure "BIG.$fmt" zip)
    [ -e "$work/run/BIG.ZIP" ] || back="$back (failed)"
  else
    there="$there (failed: $(tr -s ' ' < "$work/out.txt" | grep -a -o '[a-z][^|]*' | tail -1))"
    back="-"
  fi
  printf '%-5s %-24s %-24s\n' "$fmt" "$there" "$back"
  : "$lower"
done
