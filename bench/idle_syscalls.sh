#!/usr/bin/env bash
# Shows what an idle schedule costs: runs fegaus on an empty directory under a
# fake clock (120 times as fast: a ten-minute wait takes five seconds) with
# strace, and prints the system calls made after the first pass, per
# ten-minute cycle. Expected: one clock_nanosleep and two clock readings (each
# a stat of /etc/localtime by the time zone code) per cycle, nothing else.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
binary=${1:-$here/build/fegaus}
seconds=${2:-25}
library=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
for tool in strace "$library"; do
  [ -e "$tool" ] || command -v "$tool" >/dev/null || {
    echo "needs strace and faketime (apt-get install strace faketime)" >&2
    exit 1
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/empty"
timeout -s TERM "$seconds" strace -f -s 4096 -o "$work/trace" env LD_PRELOAD="$library" \
  FAKETIME='@2026-03-15 14:04:00 x120' FAKETIME_DONT_RESET=1 NO_FAKE_STAT=1 \
  "$binary" 30 "$work/empty" </dev/null >"$work/out" || true
rm -f /dev/shm/faketime_shm_* /dev/shm/sem.faketime_sem_* 2>/dev/null || true
# Everything after the write of the first pass report.
awk 'found { print } /write\(1, .*Letzte L/ { found = 1 }' "$work/trace" |
  grep -v -e '^[0-9]* --- SIG' -e '+++ killed' -e 'ERESTART' >"$work/idle"
cycles=$(grep -c clock_nanosleep "$work/idle" || true)
echo "ten-minute cycles after the first pass: $cycles"
sed -E 's/^[0-9]+ +//; s/\(.*//' "$work/idle" | sort | uniq -c | sort -rn
