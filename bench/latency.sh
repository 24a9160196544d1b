#!/usr/bin/env bash
# Times one pass of `fegaus --once` at several --jobs against GNU find,
# systemd-tmpfiles and the parallel floor (bench/floor_parallel.c) on a slow
# file system: bench/latency_fs.c, a FUSE passthrough that answers each
# request after a delay. Run through `bench/run.sh --latency DELAY`.
#
#   bench/latency.sh DELAY [--flat-delay DELAY] [--quick]
#
# Three beds, each run on a fresh mount over a fresh copy of its tree:
# - tree: a 20 000-entry scratch tree (bench/make_tree.py) at DELAY, kernel
#   caches off (every path step a LOOKUP, every stat a GETATTR);
# - flat: one directory of 50 000 files, half of them old, at the flat delay
#   (default 0.2ms), caches off;
# - tree-cached: the tree at DELAY with NFS-like caching (names and
#   attributes kept 3 s, READDIRPLUS).
# Each row is checked: exactly the paths its rule asks for are left, and
# every fegaus row wrote what `--jobs 1` wrote on the same bed. The
# file system counts the requests, their peak and mean in flight.
#
# Rounds: the rows that wait for one request at a time (fegaus --jobs 1,
# find, systemd-tmpfiles) take minutes at 1 ms and vary little, so they run
# once; the others run in 3 rounds on the tree (2 at --jobs 2 and 4), 2 on
# the flat directory and the cached tree; medians. Each round starts one row
# later. At 1 ms and 0.2 ms about 25 minutes on 2 cores with today's fegaus
# (less as it gets faster); --quick (2 000 entries, one round): about 1.5
# minutes. FEGAUS_BENCH_ROUNDS=N sets the rounds of the parallel rows (N on
# the tree, N-1 elsewhere).
#
# Writes the section "Slow file systems" of bench/results.md (the rest is
# kept) and bench/latency.png. Trees live in $FEGAUS_BENCH_DATA (default
# /var/tmp/fegaus-bench). Whatever is mounted is unmounted on any exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=${FEGAUS_BENCH_DATA:-/var/tmp/fegaus-bench}
build="$repo/build-bench"
days=30
fraction=0.5
seed=1

usage() {
  echo "usage: bench/run.sh --latency DELAY [--flat-delay DELAY] [--quick]" >&2
  exit 2
}
[ $# -ge 1 ] || usage
delay=$1
shift
flat_delay=0.2ms
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --flat-delay) [ $# -ge 2 ] || usage; flat_delay=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *) usage ;;
  esac
done
tree_size=20000
flat_size=50000
many=${FEGAUS_BENCH_ROUNDS:-3}
fewer=$((many > 1 ? many - 1 : 1))
if [ "$quick" = 1 ]; then
  tree_size=2000
  flat_size=2000
  many=1
  fewer=1
fi
started=$SECONDS

log() { printf '%s\n' "$*" >&2; }
# shellcheck source=bench/templates.sh
. "$here/templates.sh"

install_missing() {
  local -a packages=()
  command -v cmake >/dev/null || packages+=(cmake)
  command -v g++ >/dev/null || packages+=(g++)
  command -v cc >/dev/null || packages+=(gcc)
  command -v python3 >/dev/null || packages+=(python3)
  command -v pkg-config >/dev/null || packages+=(pkg-config)
  [ -e /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)
  pkg-config --exists fuse3 2>/dev/null || packages+=(libfuse3-dev)
  command -v fusermount3 >/dev/null || packages+=(fuse3)
  [ -x /usr/bin/time ] || packages+=(time)
  command -v gnuplot >/dev/null || packages+=(gnuplot-nox)
  command -v systemd-tmpfiles >/dev/null || packages+=(systemd)
  if [ ${#packages[@]} -gt 0 ]; then
    log "installing: ${packages[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      log "run as root, or install these packages first"
      exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}" >/dev/null
  fi
  if [ "$(id -u)" -ne 0 ]; then
    log "run as root: the bed mounts a FUSE file system and the tools delete as root"
    exit 1
  fi
}

build_programs() {
  log "building fegaus (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target fegaus -j2 >/dev/null
  cc -O2 -Wall -Wextra -o "$build/plant" "$here/plant.c"
  cc -O2 -Wall -Wextra -pthread -o "$build/floor_parallel" "$here/floor_parallel.c"
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra -o "$build/latency_fs" "$here/latency_fs.c" $(pkg-config --cflags --libs fuse3)
}

# A plan is kept between runs while its parameters and generator are the
# same and its new entries are still far from the cut-off.

back="$data/latency-back"
mnt="$data/latency-mnt"
out="$data/latency-out"
fs_pid=

mounted() { awk -v m="$mnt" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts; }

unmount() {
  if mounted; then
    fusermount3 -u "$mnt" 2>/dev/null || fusermount3 -uz "$mnt" 2>/dev/null || true
  fi
  if [ -n "$fs_pid" ]; then
    # The daemon ends when its mount is gone; one that does not is stopped.
    local i
    for i in $(seq 100); do kill -0 "$fs_pid" 2>/dev/null || break; sleep 0.05; done
    kill "$fs_pid" 2>/dev/null || true
    wait "$fs_pid" 2>/dev/null || true
    fs_pid=
  fi
}
trap unmount EXIT
trap 'exit 130' INT TERM

# A fresh copy of the template, written to disk, under a fresh mount.
mount_fresh() {
  local template=$1 delay=$2 caches=$3
  unmount
  rm -rf "$back"
  "$build/plant" "$data/template-$template/plan.txt" "$back"
  sync
  mkdir -p "$mnt"
  rm -f "$out/stats.txt"
  "$build/latency_fs" "$back" "$mnt" --delay "$delay" --caches "$caches" \
    --stats "$out/stats.txt" 2>"$out/latency_fs.err" &
  fs_pid=$!
  local i
  for i in $(seq 200); do
    if mounted; then return; fi
    if ! kill -0 "$fs_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  log "latency_fs did not mount, see $out/latency_fs.err"
  cat "$out/latency_fs.err" >&2
  exit 1
}

listing() { (cd "$back" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort); }

# Sets cmd (the command line) and rule (what it must leave) for a row.
set_tool() {
  local tool=$1 dir=$mnt
  case $tool in
    fegaus-jobs*) cmd=("$build/fegaus" --once --jobs "${tool#fegaus-jobs}" "$days" "$dir") rule=enter-old ;;
    floor-parallel) cmd=("$build/floor_parallel" "$days" "$dir") rule=enter-old ;;
    find-mtime) cmd=(find "$dir" -mindepth 1 -mtime "+$days" -delete) rule=enter-all ;;
    systemd-tmpfiles)
      printf 'e %s - - - mM:%dd\n' "$dir" "$days" >"$out/tmpfiles.conf"
      cmd=(systemd-tmpfiles --clean "$out/tmpfiles.conf") rule=enter-all ;;
    *) log "unknown row $tool"; exit 1 ;;
  esac
}

# The output of a pass with the clock taken out.
unclocked() {
  LC_ALL=C sed -E 's/^(Letzte Löschaktion am|Alle Dateien vor dem) [0-9.]+( um [0-9:]+)?/\1 DATE/' "$1"
}

stat_value() { awk -v k="$1" '$1 == k { print $2 }' "$out/stats.txt" 2>/dev/null || true; }

# One timed run of a row on a fresh bed; appends to runs.tsv.
time_tool() {
  local bed=$1 template=$2 delay=$3 caches=$4 tool=$5 round=$6
  set_tool "$tool"
  mount_fresh "$template" "$delay" "$caches"
  /usr/bin/time -o "$out/time.txt" -f '%e %U %S %M %x' "${cmd[@]}" \
    >"$out/stdout.txt" 2>"$out/stderr-$bed-$tool.txt" || true
  unmount
  local measured status code
  measured=$(tail -n 1 "$out/time.txt")
  code=${measured##* }
  if listing | cmp -s - "$data/template-$template/expect-$rule.txt"; then
    status=ok
  else
    listing | diff - "$data/template-$template/expect-$rule.txt" >"$out/diff-$bed-$tool.txt" || true
    log "  $tool on $bed: result differs from the $rule rule, see $out/diff-$bed-$tool.txt"
    status=WRONG
  fi
  # find reports the directories that keep entries; the others end with 0.
  if [ "$code" != 0 ] && [ "$tool" != find-mtime ] && [ "$tool" != systemd-tmpfiles ]; then
    log "  $tool on $bed: exit code $code, see $out/stderr-$bed-$tool.txt"
    status=WRONG
  fi
  cp "$out/stats.txt" "$out/stats-$bed-$tool-$round.txt" 2>/dev/null || true
  if [[ $tool == fegaus-* ]]; then
    unclocked "$out/stdout.txt" >"$out/stdout-$bed-$tool-$round.txt"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$bed" "$delay" "$caches" "$tool" "$round" \
    "${measured// /$'\t'}" "$status" "$(stat_value requests)" "$(stat_value peak_inflight)" \
    "$(stat_value mean_inflight)" >>"$out/runs.tsv"
  log "  $tool: $measured $status, $(stat_value requests) requests, in flight peak $(stat_value peak_inflight) mean $(stat_value mean_inflight)"
}

# Every fegaus row of a bed must have written what --jobs 1 wrote there.
same_output() {
  local bed=$1 file status
  local reference="$out/stdout-$bed-fegaus-jobs1-1.txt"
  for file in "$out"/stdout-"$bed"-fegaus-*.txt; do
    local name=${file##*/stdout-"$bed"-}
    name=${name%.txt}
    if [ -s "$reference" ] && cmp -s "$reference" "$file"; then
      status=ok
    else
      diff "$reference" "$file" >"$out/diff-stdout-$bed-$name.txt" || true
      log "!!! $name on $bed: its standard output differs from that of --jobs 1"
      status=WRONG
    fi
    printf '%s\t%s\t%s\n' "$bed" "${name%-*}" "$status" >>"$out/outputs.tsv"
  done
  rm -f "$out"/stdout-"$bed"-fegaus-*.txt
}

# bed template delay caches row:rounds...: round r runs the rows with at
# least r rounds, starting one row later each round.
run_bed() {
  local bed=$1 template=$2 delay=$3 caches=$4
  shift 4
  local -a rows=("$@")
  local most=0 row round i
  for row in "${rows[@]}"; do
    [ "${row#*:}" -gt "$most" ] && most=${row#*:}
  done
  for round in $(seq 1 "$most"); do
    log "$bed at $delay (caches $caches), round $round of $most"
    for i in "${!rows[@]}"; do
      row=${rows[$(((i + round - 1) % ${#rows[@]}))]}
      if [ "${row#*:}" -ge "$round" ]; then
        time_tool "$bed" "$template" "$delay" "$caches" "${row%:*}" "$round"
      fi
    done
  done
  same_output "$bed"
}

install_missing
build_programs
mkdir -p "$data"
rm -rf "$out"
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'bed\tdelay\tcaches\ttool\tround\twall\tuser\tsys\trss\texit\tcheck\trequests\tpeak\tmean\n' >"$out/runs.tsv"
printf 'bed\ttool\tcheck\n' >"$out/outputs.tsv"
make_template "tree-$tree_size" "$tree_size" 0
make_template "flat-$flat_size" "$flat_size" 1

run_bed tree "tree-$tree_size" "$delay" off fegaus-jobs1:1 fegaus-jobs2:$fewer fegaus-jobs4:$fewer \
  fegaus-jobs8:$many fegaus-jobs16:$many fegaus-jobs32:$many fegaus-jobs64:$many \
  find-mtime:1 systemd-tmpfiles:1 floor-parallel:$many
run_bed flat "flat-$flat_size" "$flat_delay" off fegaus-jobs1:$fewer \
  fegaus-jobs16:$fewer fegaus-jobs64:1 find-mtime:1 systemd-tmpfiles:1 floor-parallel:$fewer
run_bed tree-cached "tree-$tree_size" "$delay" on fegaus-jobs1:1 fegaus-jobs16:$fewer \
  fegaus-jobs64:$fewer find-mtime:1 floor-parallel:$fewer
rm -rf "$back"
rmdir "$mnt" 2>/dev/null || true
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 "$here/latency_report.py" "$out" "$here" \
  --machine "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r), backing file system $(df --output=fstype "$data" | tail -n 1), libfuse $(pkg-config --modversion fuse3)" \
  --versions "$("$build/fegaus" --version | head -n1); $(find --version | head -n1); systemd-tmpfiles $(systemd-tmpfiles --version | head -n1 | cut -d' ' -f2)" \
  --load "$load_before / $load_after" --seconds $((SECONDS - started)) \
  --sizes "$tree_size" "$flat_size"
gnuplot "$out/latency.gp"
log "wrote $here/results.md (section \"Slow file systems\") and $here/latency.png in $((SECONDS - started)) s"
if grep -q WRONG "$out/runs.tsv" "$out/outputs.tsv"; then
  log "!!! some results are WRONG (see the check column and the messages above)"
  exit 1
fi
