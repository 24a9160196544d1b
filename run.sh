#!/usr/bin/env bash
# Builds fegaus if needed and runs it with the given arguments (DAYS DIRECTORY).
# Without arguments it first makes a small demo tree inside the build folder
# (old and new files and directories) and runs on that, so that trying the
# program out deletes nothing of yours.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target fegaus >/dev/null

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
exec "$build/fegaus" "$@"
