# Shared by the test stand-ins of this folder; sourced, never run.
#
# A stand-in speaks the command line of one of konvat2's archiver templates
# and keeps the files in a container of its own: a 16-byte head that begins
# with the format's signature, a tar stream, and a 16-byte tail. konvat2's
# detection takes such a file for the format (it reads the first ten and the
# last three bytes), but no real archiver would: these files exist for the
# tests alone. The stand-ins keep the rules of the real commands: silent on
# success, one line on stderr and a non-zero exit on failure, the new archive
# named exactly ARCHIVE.FORMAT, and what was packed removed only after the
# archive is complete.

me=${0##*/}
temp=
LC_ALL=C
export LC_ALL
trap '[ -z "$temp" ] || rm -rf -- "$temp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  printf '%s: %s\n' "$me" "$(printf '%s' "$*" | tr '\n' ' ')" >&2
  exit 1
}
usage() {
  printf '%s: usage: %s\n' "$me" "$*" >&2
  exit 2
}

# The head and the tail as printf formats: the signature in front, and no
# tail byte that the detection's tests of the end would take for PAK (FE at
# the next-to-last byte) or DWC (the last three bytes "DWC"), but for those
# two formats themselves.
container() {
  case $1 in
    HYP) head='\032HPkonvat2 test.' ;;
    RAR) head='Rar!konvat2 test' ;;
    UC2) head='UC2 konvat2 test' ;;
    ZOO) head='ZOO konvat2 test' ;;
    SQZ) head='HLSQZkonvat2 tst' ;;
    HPK) head='HPAKkonvat2 test' ;;
    PAK) head='konvat2 test PAK' ;;
    DWC) head='konvat2 test DWC' ;;
    *) fail "no container for $1" ;;
  esac
  case $1 in
    PAK) tail='konvat2 end \000\000\376\000' ;;
    DWC) tail='konvat2 end  DWC' ;;
    *) tail='konvat2 test end' ;;
  esac
}

hex() {
  od -A n -t x1 | tr -d ' \n'
}

# standin_unpack FORMAT ARCHIVE [FILES...]: extracts into the current
# directory.
standin_unpack() {
  container "$1"
  format=$1
  archive=$2
  shift 2
  [ -f "$archive" ] || fail "cannot open $archive: no such file"
  size=$(wc -c <"$archive") || fail "cannot read $archive"
  if [ "$size" -lt 32 ] ||
    [ "$(head -c 16 "$archive" | hex)" != "$(printf "$head" | hex)" ] ||
    [ "$(tail -c 16 "$archive" | hex)" != "$(printf "$tail" | hex)" ]; then
    fail "$archive is not a stand-in $format archive"
  fi
  if [ $# -eq 1 ] && { [ "$1" = "*" ] || [ "$1" = "*.*" ]; }; then set --; fi
  temp=$(mktemp -d "${TMPDIR:-/tmp}/standin-XXXXXX") || fail "cannot make a temporary directory"
  # GNU tar refuses members that climb out, and keeps the permissions.
  tail -c +17 "$archive" | head -c $((size - 32)) |
    tar -x -p --no-same-owner -f - -- "$@" 2>"$temp/log" ||
    fail "cannot unpack $archive: $(sed -n '$p' "$temp/log")"
  exit 0
}

# standin_pack FORMAT RECURSE MOVE ARCHIVE FILES...: packs FILES ("*":
# everything here) into the new archive ARCHIVE.FORMAT; directories only when
# RECURSE is 1; MOVE 1 removes what was packed once the archive is complete.
standin_pack() {
  container "$1"
  format=$1
  recurse=$2
  move=$3
  archive=$4
  shift 4
  [ $# -gt 0 ] || fail "nothing to pack"
  if [ $# -eq 1 ] && { [ "$1" = "*" ] || [ "$1" = "*.*" ]; }; then
    set --
    for name in * .[!.]* ..?*; do
      [ -e "$name" ] || [ -L "$name" ] || continue
      set -- "$@" "$name"
    done
  fi
  first=1
  for name do
    [ "$first" = 0 ] || set --
    first=0
    [ -e "$name" ] || [ -L "$name" ] || fail "cannot pack $name: no such file"
    if [ "$recurse" = 0 ] && [ -d "$name" ] && [ ! -L "$name" ]; then continue; fi
    set -- "$@" "$name"
  done
  [ $# -gt 0 ] || fail "nothing to pack into $archive.$format"
  out=$archive.$format
  if [ -e "$out" ] || [ -L "$out" ]; then fail "$out exists already"; fi
  dir=$(dirname -- "$out")
  [ -d "$dir" ] || fail "cannot create $out: no directory $dir"
  temp=$(mktemp -d "$dir/.standin-XXXXXX" 2>/dev/null) || fail "cannot create $out: cannot write into $dir"
  {
    printf "$head" &&
      tar -c --format=gnu -f - -- "$@" 2>"$temp/log" &&
      printf "$tail"
  } >"$temp/new" || fail "cannot create $out: $(sed -n '$p' "$temp/log")"
  [ ! -s "$temp/log" ] || fail "cannot create $out: $(sed -n '$p' "$temp/log")"
  ln -- "$temp/new" "$out" 2>/dev/null || fail "cannot create $out"
  if [ "$move" = 1 ] && ! rm -rf -- "$@" 2>/dev/null; then
    # Directories that do not let their owner write must first let him.
    find "$@" -type d ! -perm -u+rwx -exec chmod u+rwx {} + 2>/dev/null
    rm -rf -- "$@" 2>/dev/null || fail "stored in $out, but cannot remove what was packed"
  fi
  exit 0
}
