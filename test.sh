#!/usr/bin/env bash
# Builds fegaus and runs every test: the unit tests and the end-to-end tests of
# the built program in a real terminal (tmux, faketime). With --sanitize the
# same tests run in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  build="$here/build-asan"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DFEGAUS_SANITIZE=ON)
fi
cmake -S "$here" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j2
ctest --test-dir "$build" --output-on-failure
