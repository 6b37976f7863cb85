#!/bin/sh
# The peak resident size of the zoo, hyper and dwc commands on one member of
# MIB MiB (default 4095, the largest the formats hold): each format packs
# and unpacks it in turn, one at a time, in a fresh folder that is removed
# afterwards. Needs about 2.3 times MIB of free disk.
#
#   bench/member_peak.sh [build-dir]      (default: build/bench)
#
# MIB=n sets the size, FORMATS="zoo hyp dwc" the formats.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
mib=${MIB:-4095}
formats=${FORMATS:-zoo hyp dwc}

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

. "$top/bench/build_for_bench.sh"
bench_build konvat2_archivers member_peak_bench
for format in $formats; do
  "$build/bench/member_peak_bench" "$build/archivers" "$work/$format" "$format" "$mib"
done
