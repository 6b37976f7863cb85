#!/bin/sh
# Converts the tree that the original programs packed (extracted from
# ../shared/samples/orig/ZOO/ZTREEH.ZOO with konvat2's own ZOO command) into
# every format konvat2 writes, and prints each new archive's size beside
# what the original program made of the same tree.
#
#   bench/orig_sizes.sh [build-dir]      (default: build/bench)
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/bench}
samples=$top/../shared/samples/orig
[ -f "$samples/ZOO/ZTREEH.ZOO" ] || { echo "orig_sizes: no $samples/ZOO/ZTREEH.ZOO" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/konvat2-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
. "$top/bench/build_for_bench.sh"
bench_build konvat2

mkdir -p "$work/tree" "$work/scratch"
(cd "$work/tree" && "$build/archivers/zoo" x "$samples/ZOO/ZTREEH.ZOO" > /dev/null)
bytes=$(find "$work/tree" -type f -exec cat {} + | wc -c)
echo "tree: $bytes bytes in $(find "$work/tree" -type f | wc -l) files"
(cd "$work/tree" && /usr/bin/zip -q -r -X "$work/TREE.ZIP" .)
echo "zip -r -X: $(wc -c < "$work/TREE.ZIP")"

# What the originals made, as ../shared/samples/orig/README.md lists it.
original() {
  case $1 in
    HYP) echo "115,203 (Hyper 2.6)" ;;
    SQZ) echo "118,630 (Squeeze It 1.08.3; 117,627 with /m4 /q0)" ;;
    HPK) echo "117,167 (HPACK 0.79)" ;;
    ZOO) echo "124,375 (zoo 2.1 ah)" ;;
    UC2) echo "117,876 (UC -TN; 115,490 -TST)" ;;
    ARC) echo "143,594 (PKPAK 3.61)" ;;
    RAR) echo "117,956 (RAR 1.53)" ;;
    *) echo "-" ;;
  esac
}
printf '%-4s %10s  %s\n' format konvat2 original
for format in HYP SQZ HPK ZOO UC2 LZH ARJ ARC PAK RAR; do
  rm -rf "$work/one"
  mkdir -p "$work/one"
  cp "$work/TREE.ZIP" "$work/one/TREE.ZIP"
  (cd "$work/one" && TMPDIR="$work/scratch" "$build/konvat2" TREE.ZIP "$format" > "$work/$format.log" 2>&1)
  if [ -f "$work/one/TREE.$format" ]; then
    size=$(wc -c < "$work/one/TREE.$format")
  else
    size="failed"
  fi
  printf '%-4s %10s  %s\n' "$format" "$size" "$(original "$format")"
done
