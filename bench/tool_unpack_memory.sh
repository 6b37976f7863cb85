#!/bin/sh
# The peak resident size of the unpack commands over Debian's tools (unzip,
# unarj2) for one member of 4 GiB (ARJ: 4 GiB less a byte, the most its
# 32-bit sizes hold), stored, of partly compressible data; each also from
# behind a program of 4 KiB, which the command cuts out into a file of its
# own. The figure is the largest of the command and the tool it runs (wait4
# gives both), in KiB. Needs some 13 GiB of free space under $TMPDIR.
#
#   bench/tool_unpack_memory.sh [build-dir]      (default: build/bench)
#
# SIZE_MIB=n sets the member's size in MiB.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
size_mib=${SIZE_MIB:-4096}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2_archivers
for tool in /usr/bin/zip /usr/bin/arj /usr/bin/time; do
  [ -x "$tool" ] || { echo "tool_unpack_memory: $tool is missing (Debian packages zip, arj, time)" >&2; exit 1; }
done

echo "Making a member of $size_mib MiB ..."
mkdir -p "$work/in" "$work/out"
# One MiB: half text that packs well, half noise; repeated.
yes 'a line of text that packs well, over and over' | head -c 524288 > "$work/chunk"
head -c 524288 /dev/urandom >> "$work/chunk"
i=0
while [ "$i" -lt "$size_mib" ]; do cat "$work/chunk"; i=$((i + 1)); done > "$work/in/big.bin"

measure() {  # label, command...
  label=$1
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  (cd "$work/out" && /usr/bin/time -f "%M" -o "$work/peak" "$@")
  printf '%-28s %8s KiB\n' "$label" "$(cat "$work/peak")"
}

with_program() {  # archive -> archive.exe behind 4 KiB of a program
  { printf 'MZ'; head -c 4094 /dev/zero | tr '\0' '\220'; cat "$1"; } > "$1.exe"
}

(cd "$work/in" && /usr/bin/zip -q -0 "$work/big.zip" big.bin)
measure "unzip" "$build/archivers/unzip" -o "$work/big.zip"
with_program "$work/big.zip"
rm -f "$work/big.zip"
# A ZIP behind a program is read where it lies: its offsets say where.
measure "unzip, behind a program" env KONVAT2_PROGRAM_IN_FRONT=4096 "$build/archivers/unzip" -o "$work/big.zip.exe"
rm -f "$work/big.zip.exe"

truncate -s -1 "$work/in/big.bin"
(cd "$work/in" && /usr/bin/arj a -y -m0 "$work/big.arj" big.bin > /dev/null)
rm -f "$work/in/big.bin"
measure "unarj2" "$build/archivers/unarj2" x "$work/big.arj"
with_program "$work/big.arj"
rm -f "$work/big.arj"
measure "unarj2, cut from a program" env KONVAT2_PROGRAM_IN_FRONT=4096 "$build/archivers/unarj2" x "$work/big.arj.exe"
