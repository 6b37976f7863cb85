# Sourced by the bench scripts: builds the targets named in the build folder
# $build (configured first when it is not), showing the build's own output
# only when it fails, and makes $build an absolute path, since the runs
# change folder. Needs $top and $work.
bench_build() {
  if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo; } \
      > "$work/build.log" 2>&1 ||
    ! cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "$@" >> "$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
  fi
  build=$(cd "$build" && pwd)
}
