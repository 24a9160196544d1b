#!/usr/bin/env bash
# Builds fegaus and runs every test: the unit tests and the end-to-end tests of
# the built program in a real terminal (tmux, faketime), and fegaus-mpi
# through mpirun (Open MPI). With --sanitize the same tests run in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer. Both builds treat
# warnings as errors (FEGAUS_WERROR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DFEGAUS_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build="$here/build-asan"
  flags=(-DCMAKE_BUILD_TYPE=Debug -DFEGAUS_SANITIZE=ON -DFEGAUS_WERROR=ON)
fi
# The build needs CMake and a C++ compiler, the unit tests GoogleTest; the
# end-to-end tests drive the program in tmux under faketime with Python, and
# fegaus-mpi through mpirun; the man pages are checked with groff. On a fresh
# Debian machine, root gets them installed.
missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
[ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
command -v python3 >/dev/null || missing+=(python3)
command -v tmux >/dev/null || missing+=(tmux)
[ -e /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 ] || missing+=(faketime)
command -v groff >/dev/null || missing+=(groff-base)
command -v mpirun >/dev/null || missing+=(openmpi-bin)
[ -e /usr/lib/x86_64-linux-gnu/openmpi/include/mpi.h ] || missing+=(libopenmpi-dev)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "test.sh: the tests need these Debian packages: ${missing[*]}" >&2
    exit 1
  fi
fi
cmake -S "$here" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j2
# One line per test as it finishes; the end-to-end modules are tests of
# their own, each taking up to a few minutes.
ctest --test-dir "$build" --output-on-failure
