#!/bin/sh
# The peak resident size and wall time of the uc2 command alone: one member
# of SIZE_MIB MiB (default 4095), half random and half text, packed with
# "uc2 A", unpacked with "uc2 x" and compared with the original.
#
#   bench/uc2_memory_bench.sh [build-dir]      (default: build/bench)
#
# Needs about three times the member's size of free space in TMPDIR.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
size=${SIZE_MIB:-4095}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-uc2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2_archivers
[ -x /usr/bin/time ] || { echo "uc2_memory_bench: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

echo "Making a member of $size MiB ..."
mkdir -p "$work/src" "$work/dst"
i=0
while [ "$i" -lt "$size" ]; do
  head -c 524288 /dev/urandom
  yes 'a line of text that packs well, over and over' | head -c 524288
  i=$((i + 1))
done > "$work/src/BIG.BIN"

(cd "$work/src" && /usr/bin/time -f 'uc2 A: %M KiB, %e s' "$build/archivers/uc2" A "$work/OUT" BIG.BIN)
echo "archive: $(wc -c < "$work/OUT.UC2") bytes"
(cd "$work/dst" && /usr/bin/time -f 'uc2 x: %M KiB, %e s' "$build/archivers/uc2" x "$work/OUT.UC2")
cmp "$work/src/BIG.BIN" "$work/dst/BIG.BIN" && echo "unpacked member identical"
