# Shared by the archiver commands of this folder; sourced, never run.
#
# Each command takes the command line of konvat2's template for its name and
# does the job with a Debian archiver. All of them keep the same rules: they
# never read the terminal, write nothing when they succeed and one line on
# stderr when they fail, extract through a staging directory that is checked
# before anything reaches the current directory, and remove what they pack
# only once the new archive stands complete under its final name.

me=${0##*/}
work=
stage=

# The archivers' messages in one language, and glob patterns over bytes.
LC_ALL=C
export LC_ALL
# Options that a user keeps for his own use of these tools would change what
# the templates do (unzip -a would rewrite binary files), and the JVM
# announces its own on stderr.
unset UNZIP UNZIPOPT ZIP ZIPOPT ARJ_SW JAVA_TOOL_OPTIONS _JAVA_OPTIONS JDK_JAVA_OPTIONS

remove_tree() {
  rm -rf -- "$1" 2>/dev/null && return 0
  # Directories restored read-only from an archive cannot be emptied as they are.
  chmod -R u+rwx -- "$1" 2>/dev/null
  rm -rf -- "$1" 2>/dev/null
}

cleanup() {
  [ -z "$work" ] || remove_tree "$work"
  [ -z "$stage" ] || remove_tree "$stage"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# One line on stderr, then the exit status given.
die() {
  status=$1
  shift
  line=$(printf '%s' "$*" | tr '\n\r\t' '   ')
  printf '%s: %s\n' "$me" "$line" >&2
  exit "$status"
}
fail() { die 1 "$@"; }
usage() { die 2 "usage: $*"; }
lacking() { die 2 "no archiver on this system can $*"; }

# The last line that a tool wrote, progress overwrites counted as line ends.
tool_says() {
  tr '\r\b' '\n\n' <"$log" | sed -n 's/^[[:space:]]*//; /[^[:space:]]/h; ${x;p;}' | cut -c1-160
}

# A tool's failure: what was being done, the exit status, its last words.
fail_tool() {
  said=$(tool_says)
  fail "$1 ($2 exited with $3${said:+: $said})"
}

# Runs a tool without a terminal on stdin, its output into $log.
run() {
  "$@" </dev/null >"$log" 2>&1
}
# The same in directory $1.
run_in() {
  back=$PWD
  cd "$1" 2>"$log" || return 1
  shift
  "$@" </dev/null >"$log" 2>&1
  ran=$?
  cd "$back" || fail "cannot return to $back"
  return "$ran"
}

# Whether a file list means every entry: "*" (and the DOS "*.*").
all_files() {
  [ $# -eq 0 ] && return 0
  [ $# -eq 1 ] && { [ "$1" = "*" ] || [ "$1" = "*.*" ]; }
}

absolute() {
  case $1 in
    /*) REPLY=$1 ;;
    *) REPLY=$PWD/$1 ;;
  esac
}

# ---------------------------------------------------------------- unpacking

# Sets archive (absolute), and makes the staging directory in the current
# directory: $stage (a random name, so that no link in an archive can name
# it) holds the extraction root $root, the tools' log and their temporary
# files.
unpack_begin() {
  [ -n "$1" ] || usage "$me ... ARCHIVE [FILES...]"
  absolute "$1"
  archive=$REPLY
  shown=$1
  if [ ! -e "$archive" ]; then fail "cannot open $shown: no such file"; fi
  if [ ! -f "$archive" ]; then fail "cannot open $shown: not a file"; fi
  if [ ! -r "$archive" ]; then fail "cannot open $shown: permission denied"; fi
  # Physical, for the comparison with what realpath gives for links.
  cd -P . 2>/dev/null || fail "cannot unpack $shown: cannot find the current directory"
  fresh_dir "$PWD" tmp r ||
    fail "cannot unpack $shown: cannot write into $PWD"
  stage=$REPLY
  log=$stage/log
  TMPDIR=$stage/tmp
  ARCTEMP=$stage/tmp/
  export TMPDIR ARCTEMP
  root=$stage/r
}

# Makes a new directory for this command alone in directory $1, with the
# subdirectories named after it, in one mkdir; sets REPLY to its path. The
# name is random (a kernel UUID, read without a process), so that neither
# another user nor a link in an archive can name it in advance.
fresh_dir() {
  base=$1
  shift
  subs=$*
  for attempt in 1 2 3; do
    IFS= read -r uuid </proc/sys/kernel/random/uuid 2>/dev/null || break
    # As long as mktemp's names: arc cuts longer temporary paths short.
    uuid=${uuid#??}
    REPLY=$base/.konvat2-${uuid%%-*}
    [ ! -e "$REPLY" ] && [ ! -L "$REPLY" ] || continue
    set -- "$REPLY"
    for sub in $subs; do set -- "$@" "$REPLY/$sub"; done
    if mkdir -m 700 -- "$@" 2>/dev/null; then return 0; fi
    [ -e "$REPLY" ] || [ -L "$REPLY" ] || return 1
  done
  # No UUIDs to be had: mktemp, and the subdirectories after it.
  REPLY=$(mktemp -d "$base/.konvat2-XXXXXX" 2>/dev/null) || return 1
  for sub in $subs; do
    mkdir -- "$REPLY/$sub" 2>/dev/null || return 1
  done
}

# An empty extraction root, for the next tool to try.
new_root() {
  remove_tree "$root"
  root=$(mktemp -d "$stage/XXXXXXXX")
}

# Refuses names that start at the root or climb out with ".." (either
# separator); $1 is the sed script that turns the listing in $log into one
# name a line.
check_names() {
  bad=$(sed "$1" "$log" | grep -m1 -E '^[/\\]|(^|[/\\])\.\.([/\\]|$)')
  [ -z "$bad" ] || fail "refusing $bad in $shown: it would land outside the current directory"
}

# The same for lsar's listing, whose names follow a line with the archive's
# name; a listing without names fails too, since unar reads a damaged RAR
# archive as an empty one and exits 0.
check_listed_names() {
  lines=$(sed -n '$=' "$log")
  [ "${lines:-0}" -gt 1 ] || fail "cannot unpack $shown: no members found in it"
  check_names 1d
}

# Checks the extracted tree: no symbolic link may be absolute or resolve
# outside it, and nothing may be other than a file, a directory or a link (a
# FIFO would stall the next packer). Then checks that the tool wrote nothing
# beside the root, and moves the entries up into the current directory; with
# mode keep, entries that exist there already stay as they are.
unpack_finish() {
  mode=${1:-overwrite}
  bad=
  walked=0
  # Small trees are walked by the shell itself, saving a find; large ones
  # are left to find, which is quicker at it.
  check_tree "$root" || [ "$walked" != big ] || find_bad_entry
  case $bad in
    l*) fail "refusing ${bad#l} in $shown: a symbolic link that points outside the current directory" ;;
    s*) fail "refusing ${bad#s} in $shown: neither a file nor a directory" ;;
  esac
  for e in "$stage"/* "$stage"/.[!.]* "$stage"/..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    case $e in
      "$root" | "$log" | "$stage/tmp") ;;
      *) fail "refusing a member of $shown that was written outside the current directory" ;;
    esac
  done
  # The entries that take no name here yet go up in one mv; the rest, and
  # whatever mv left behind, one by one.
  set --
  clash=0
  for e in "$root"/* "$root"/.[!.]* "$root"/..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    d=$PWD/${e##*/}
    if [ -e "$d" ] || [ -L "$d" ]; then
      clash=1
    else
      set -- "$@" "$e"
    fi
  done
  if [ $# -gt 0 ] && ! mv -n -- "$@" "$PWD/" 2>/dev/null; then clash=1; fi
  if [ "$clash" = 1 ]; then
    (move_up "$root" "$PWD" "$mode") || exit 1
  fi
  remove_tree "$stage"
  stage=
}

# Sets bad to the first entry below $1 that is a symbolic link pointing out
# of the root ("l" and its name) or neither a file nor a directory ("s" and
# its name), and fails then; gives up with walked=big after 1000 entries.
check_tree() {
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ -L "$e" ]; then
      name=${e#"$root"/}
      case $(readlink -- "$e") in /*) bad=l$name; return 1 ;; esac
      case $(realpath -m -- "$e") in "$root" | "$root"/*) ;; *) bad=l$name; return 1 ;; esac
    elif [ -d "$e" ]; then
      walked=$((walked + 1))
      [ "$walked" -le 1000 ] || { walked=big; return 1; }
      check_tree "$e" || return 1
    elif [ -f "$e" ]; then
      walked=$((walked + 1))
      [ "$walked" -le 1000 ] || { walked=big; return 1; }
    elif [ -e "$e" ]; then
      bad=s${e#"$root"/}
      return 1
    fi
  done
}

# The same check by find, for large trees.
find_bad_entry() {
  bad=$(find "$root" \( -type l -o \( ! -type f ! -type d \) \) -exec sh -c '
    top=$1
    shift
    for p do
      name=${p#"$top"/}
      if [ -L "$p" ]; then
        case $(readlink -- "$p") in /*) echo "l$name"; exit 0 ;; esac
        case $(realpath -m -- "$p") in "$top" | "$top"/*) ;; *) echo "l$name"; exit 0 ;; esac
      else
        echo "s$name"
        exit 0
      fi
    done' sh "$root" {} + 2>/dev/null)
  bad=${bad%%"
"*}
}

move_up() {
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    d=$2/${e##*/}
    if [ ! -e "$d" ] && [ ! -L "$d" ]; then
      mv -T -- "$e" "$d" 2>/dev/null || move_read_only "$e" "$d" || fail "cannot create ${d#"$PWD"/}"
    elif [ -d "$e" ] && [ ! -L "$e" ] && [ -d "$d" ] && [ ! -L "$d" ]; then
      (move_up "$e" "$d" "$3") || exit 1
    elif [ "$3" = overwrite ]; then
      mv -f -T -- "$e" "$d" 2>/dev/null || fail "cannot replace ${d#"$PWD"/}"
    fi
  done
}

# A directory that does not let its owner write cannot move to another
# parent (its ".." changes), unless for root: it is moved writable.
move_read_only() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ ! -w "$1" ] || return 1
  chmod u+w -- "$1" && mv -T -- "$1" "$2" && chmod u-w -- "$2"
}

# Sets encoding to UTF-8 when all names of the archive are, for unar's -e:
# for the formats that leave the encoding open, unar guesses, and takes a
# UTF-8 name for windows-1252 (the listing in ISO-8859-1 gives back the bytes).
choose_encoding() {
  encoding=
  names=$stage/tmp/names
  /usr/bin/lsar -nr -e ISO-8859-1 "$archive" </dev/null 2>/dev/null | sed 1d >"$names"
  if iconv -f UTF-8 -t ISO-8859-1 <"$names" >"$names.bytes" 2>/dev/null &&
    iconv -f UTF-8 -t UTF-8 <"$names.bytes" >/dev/null 2>&1; then
    encoding=UTF-8
  fi
}

# Extracts with unar into the root ($1 the mode of unpack_finish, then the
# file list). unar writes "..\x" members of some formats into the parent
# directory, so its listing is checked first.
unar_extract() {
  mode=$1
  shift
  run /usr/bin/lsar -nr "$archive" || fail_tool "cannot unpack $shown" lsar $?
  check_listed_names
  choose_encoding
  run /usr/bin/unar -q -f -D -nr ${encoding:+-e "$encoding"} -o "$root" "$archive" "$@" ||
    fail_tool "cannot unpack $shown" unar $?
  unpack_finish "$mode"
}

# ------------------------------------------------------------------ packing

# Collects what a pack takes into $entries, as sh words for
# eval "set -- $entries", each name with "./" in front so that no tool takes
# it for an option: for "*" every top-level entry, dotfiles included,
# otherwise the names given; directories only when recursing ($1 = 1).
select_entries() {
  recurse=$1
  shift
  entries=
  if all_files "$@"; then
    for name in * .[!.]* ..?*; do
      [ -e "$name" ] || [ -L "$name" ] || continue
      if [ "$recurse" = 0 ] && [ -d "$name" ] && [ ! -L "$name" ]; then continue; fi
      add_entry "$name"
    done
  else
    for name do
      case /$name/ in
        //* | */../*) fail "cannot pack $name: not a name below the current directory" ;;
      esac
      [ -e "$name" ] || [ -L "$name" ] || fail "cannot pack $name: no such file"
      if [ "$recurse" = 0 ] && [ -d "$name" ] && [ ! -L "$name" ]; then continue; fi
      add_entry "$name"
    done
  fi
}

add_entry() {
  rest=$1
  quoted=
  while :; do
    case $rest in
      *\'*)
        quoted=$quoted${rest%%\'*}"'\\''"
        rest=${rest#*\'}
        ;;
      *)
        quoted=$quoted$rest
        break
        ;;
    esac
  done
  entries="$entries './$quoted'"
}

# Sets out, the name the new archive must have ($1 + "." + $2), and makes the
# work directory in which the tool writes it ($new) before it is linked to
# that name. The work directory lies beside the new archive, unless that is
# in the tree being packed, where a tool that scans the tree would see it.
pack_begin() {
  [ -n "$1" ] || usage "$me ... ARCHIVE FILES..."
  absolute "$1.$2"
  out=$REPLY
  if [ -e "$out" ] || [ -L "$out" ]; then fail "$out exists already"; fi
  outdir=${out%/*}
  [ -n "$outdir" ] || outdir=/
  [ -d "$outdir" ] || fail "cannot create $out: no directory $outdir"
  # Physical paths by cd -P, which costs no process.
  cd -P . 2>/dev/null || fail "cannot create $out: cannot find the current directory"
  here=$PWD
  cd -P "$outdir" 2>/dev/null || fail "cannot create $out: cannot enter $outdir"
  there=$PWD
  cd "$here" || fail "cannot create $out: cannot return to $here"
  [ "$here" != / ] || here=
  case $there/ in
    "$here"/)
      outside=${TMPDIR:-/tmp}
      ;;
    "$here"/*)
      [ "$recurse" = 0 ] || fail "cannot pack the current directory into $out, which lies inside it"
      outside=${TMPDIR:-/tmp}
      ;;
    *)
      outside=$outdir
      ;;
  esac
  fresh_dir "$outside" tmp || fail "cannot create $out: cannot write into $outside"
  work=$REPLY
  [ -w "$outdir" ] || fail "cannot create $out: cannot write into $outdir"
  log=$work/log
  new=$work/new.$2
  TMPDIR=$work/tmp
  ARCTEMP=$work/tmp/
  export TMPDIR ARCTEMP
}

# The number of entries in the trees named, counted as a packer that follows
# symbolic links ($1 = -L) or one that stores them ($1 = -P) sees them.
count_tree() {
  follow=$1
  shift
  # Small trees stored as they are are counted by the shell itself, saving a
  # find; anything else (or anything it cannot read) is left to find.
  if [ "$follow" = -P ]; then
    counted=0
    for name do
      counted=$((counted + 1))
      if [ -d "$name" ] && [ ! -L "$name" ]; then count_below "$name" || break; fi
    done
    [ "$counted" = big ] || return 0
  fi
  counted=$(find "$follow" "$@" -printf x 2>"$work/find")
  counted=${#counted}
  [ ! -s "$work/find" ] || fail "cannot pack: $(sed -n 1p "$work/find")"
}

count_below() {
  [ -r "$1" ] && [ -x "$1" ] || { counted=big; return 1; }
  for e in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    counted=$((counted + 1))
    [ "$counted" -le 1000 ] || { counted=big; return 1; }
    if [ -d "$e" ] && [ ! -L "$e" ]; then count_below "$e" || return 1; fi
  done
}

# Compares the number of entries the new archive holds with what was packed.
expect_count() {
  [ "$1" = "$counted" ] ||
    fail "$out would hold $1 entries of $counted; nothing was stored"
}

# Gives the new archive its final name, which nothing may have taken meanwhile.
publish() {
  if ln -- "$new" "$out" 2>/dev/null; then return 0; fi
  if [ -e "$out" ] || [ -L "$out" ]; then fail "$out exists already"; fi
  # No hard links here (another file system, or one without them).
  mv -n -- "$new" "$out" 2>/dev/null
  if [ -e "$new" ]; then
    if [ -e "$out" ]; then fail "$out exists already"; fi
    fail "cannot create $out"
  fi
}

# Removes what was packed, for the templates that move.
remove_packed() {
  # The work directory goes in the same rm.
  if rm -rf -- "$@" "$work" 2>/dev/null; then
    work=
  else
    # A directory restored read-only from an archive cannot be emptied as it
    # is (find, unlike chmod, never follows a link out of the tree).
    find "$@" -type d ! -perm -u+rwx -exec chmod u+rwx {} + 2>/dev/null
    rm -rf -- "$@" 2>/dev/null
  fi
  for name do
    if [ -e "$name" ] || [ -L "$name" ]; then
      fail "stored in $out, but cannot remove ${name#./}"
    fi
  done
}
