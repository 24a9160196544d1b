#!/usr/bin/env bash
# Builds fegaus if needed and runs it with the given arguments (DAYS DIRECTORY).
# Without arguments it first makes a small demo tree inside the build folder
# (old and new files and directories) and runs on that, so that trying the
# program out deletes nothing of yours.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
log="$build/run-sh.log"

# A build folder is usable when a configure of this source tree finished in
# it; one left by a failed configure, or copied from another checkout, is
# configured afresh.
usable() {
  [ -f "$build/CMakeCache.txt" ] &&
    grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$here" "$build/CMakeCache.txt" &&
    { [ -f "$build/Makefile" ] || [ -f "$build/build.ninja" ]; }
}
configure() {
  echo "run.sh: configuring in $build" >&2
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  mkdir -p "$build"
  if ! cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1; then
    cat "$log" >&2
    echo "run.sh: the configure failed (see above)" >&2
    exit 1
  fi
}
build_program() {
  echo "run.sh: building $build/fegaus" >&2
  cmake --build "$build" -j2 --target fegaus >&2
}

configured=0
if ! usable; then
  configure
  configured=1
fi
if ! build_program; then
  # A configuration that no longer fits (tools removed, CMakeLists changed)
  # gets one fresh configure.
  [ $configured = 0 ] || exit 1
  configure
  build_program
fi

if [ $# -eq 0 ]; then
  demo="$build/demo"
  rm -rf "$demo"
  mkdir -p "$demo/alt-ganz" "$demo/alt-gemischt" "$demo/neu"
  echo alt >"$demo/alt.txt"
  echo neu >"$demo/neu.txt"
  echo alt >"$demo/alt-ganz/a.log"
  echo alt >"$demo/alt-ganz/b.log"
  echo alt >"$demo/alt-gemischt/alt.dat"
  echo neu >"$demo/alt-gemischt/neu.dat"
  echo alt >"$demo/neu/alt-aber-geschuetzt.txt"
  old=$(date -d '-60 days' '+%Y-%m-%d %H:%M')
  touch -d "$old" "$demo/alt.txt" "$demo/alt-ganz/a.log" "$demo/alt-ganz/b.log" \
    "$demo/alt-gemischt/alt.dat" "$demo/neu/alt-aber-geschuetzt.txt"
  touch -d "$old" "$demo/alt-ganz" "$demo/alt-gemischt"
  set -- 30 "$demo"
fi
# Keys pressed while it was building are meant for nothing: the countdown
# would take them as the wish to stop.
if [ -t 0 ]; then
  while IFS= read -r -s -n 1 -t 0.05 _; do :; done
fi
exec "$build/fegaus" "$@"
