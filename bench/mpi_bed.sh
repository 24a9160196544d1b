#!/usr/bin/env bash
# Times one pass of `fegaus-mpi` on 1, 2, 4 and 8 ranks against one
# `fegaus --once` on one machine, each rank a client of its own: every rank
# reaches the tree through a FUSE mount of its own (bench/latency_fs.c with
# a delay per request and a limit on the requests in flight, like a client
# with a few slots to its metadata server). Run through `bench/run.sh --mpi`.
#
#   bench/mpi_bed.sh [--quick]
#
# The bed: a 20 000-entry scratch tree (bench/make_tree.py, planted fresh
# for every run), R mounts of it at 1 ms per request, 4 requests in flight
# per mount, kernel caches off. mpirun --oversubscribe starts the ranks
# through bench/mpi_rank.sh, which puts each rank in a mount namespace of
# its own and binds that rank's mount onto one common path, so that all
# ranks name the same directory. Rows:
# - fegaus-jobs4: `fegaus --once --jobs 4` on one mount (bound to the common
#   path the same way);
# - mpi-R for R in 1 2 4 8: `mpirun -np R fegaus-mpi --jobs 4`, R mounts;
# - clients-4: what this machine can serve at most, as the measure for the
#   4 ranks: 4 `fegaus --once --jobs 4` at once, each on a copy of the tree
#   of its own through a mount of its own (4 times the work of one);
# - flat-mpi-R for R in 1 4: fegaus-mpi as above on one flat directory of
#   8 000 files instead (the root itself; --quick: 1 000), whose names the
#   ranks share in batches.
# Each row is checked: exactly what `fegaus --once` must leave is left, the
# exit code is 0, and what it wrote (rank 0's record) is byte for byte what
# `fegaus --once --jobs 1` wrote on the same tree (the clock aside; the
# reference runs once, through one mount without delay). Every mount counts
# its requests and their mean in flight (--stats), so that the report shows
# whether every rank's mount was kept busy.
#
# Rounds: 3 per row (FEGAUS_BENCH_ROUNDS=N sets them), each round starting
# one row later; medians. 6 to 8 minutes on 2 cores; --quick (2 000
# entries, one round): about half a minute.
#
# Writes the section "Several clients" of bench/results.md (the rest is
# kept), OUT/readme-mpi.md (the README's table) and bench/mpi.png. Trees and
# mounts live in $FEGAUS_BENCH_DATA (default /var/tmp/fegaus-bench).
# FEGAUS_MPI_BIN names another fegaus-mpi to run (default: the one built
# here with -DFEGAUS_MPI=ON); FEGAUS_MPI_RANKS="1 4" runs those rows only. Whatever is mounted is unmounted on any exit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=${FEGAUS_BENCH_DATA:-/var/tmp/fegaus-bench}
build="$repo/build-bench"
days=30
fraction=0.5
seed=1
delay=1ms
slots=4
jobs=4
read -r -a ranks <<<"${FEGAUS_MPI_RANKS:-1 2 4 8}"

usage() {
  echo "usage: bench/run.sh --mpi [--quick]" >&2
  exit 2
}
quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; shift ;;
    *) usage ;;
  esac
done
tree_size=20000
flat_size=8000
rounds=${FEGAUS_BENCH_ROUNDS:-3}
if [ "$quick" = 1 ]; then
  tree_size=2000
  flat_size=1000
  rounds=1
fi
template="tree-$tree_size"
flat_template="flat-$flat_size"
# The tree of the row at hand (see set_row).
tree=$template
started=$SECONDS
# Open MPI refuses root unless told; the bed mounts and deletes as root.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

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
  pkg-config --exists fuse3 2>/dev/null || packages+=(libfuse3-dev)
  command -v fusermount3 >/dev/null || packages+=(fuse3)
  command -v mpirun >/dev/null || packages+=(openmpi-bin)
  command -v mpicxx >/dev/null || packages+=(libopenmpi-dev)
  command -v unshare >/dev/null || packages+=(util-linux)
  [ -x /usr/bin/time ] || packages+=(time)
  command -v gnuplot >/dev/null || packages+=(gnuplot-nox)
  if [ ${#packages[@]} -gt 0 ]; then
    log "installing: ${packages[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      log "run as root, or install these packages first"
      exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
  fi
  if [ "$(id -u)" -ne 0 ]; then
    log "run as root: the bed mounts FUSE file systems and binds them in namespaces of its own"
    exit 1
  fi
}

build_programs() {
  log "building fegaus and fegaus-mpi (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFEGAUS_MPI=ON >/dev/null
  if [ -n "${FEGAUS_MPI_BIN:-}" ]; then
    cmake --build "$build" --target fegaus -j2 >/dev/null
    mpi_bin=$FEGAUS_MPI_BIN
  else
    cmake --build "$build" --target fegaus fegaus-mpi -j2 >/dev/null
    mpi_bin="$build/fegaus-mpi"
  fi
  cc -O2 -Wall -Wextra -o "$build/plant" "$here/plant.c"
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra -o "$build/latency_fs" "$here/latency_fs.c" $(pkg-config --cflags --libs fuse3)
}

# The plan is the one bench/latency.sh uses (same key), kept between runs
# while its parameters and generator are the same and its new entries are
# still far from the cut-off.

back="$data/mpi-back"
mounts="$data/mpi-mounts"
common="$data/mpi-common"
out="$data/mpi-out"
fs_pids=()

mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts; }

unmount_all() {
  local i pid
  for i in "${!fs_pids[@]}"; do
    if mounted "$mounts/$i"; then
      fusermount3 -u "$mounts/$i" 2>/dev/null || fusermount3 -uz "$mounts/$i" 2>/dev/null || true
    fi
  done
  for i in "${!fs_pids[@]}"; do
    # A daemon ends when its mount is gone; one whose mount a namespace
    # still holds is stopped (it writes its counts all the same).
    pid=${fs_pids[$i]}
    local n
    for n in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  fs_pids=()
}
trap unmount_all EXIT
trap 'exit 130' INT TERM

# The copy of the tree that mount I reaches: one for all mounts, or with
# COPIES 1, one each (back-I).
backing_of() { if [ "$copies" -gt 1 ]; then echo "$back-$1"; else echo "$back"; fi; }

# A fresh copy of the template (or one per mount, see backing_of), written
# to disk, under COUNT fresh mounts (mounts/0 ...), each with its own
# counts in out/stats-I.txt.
copies=1
mount_fresh() {
  local count=$1 request_delay=$2 limit=$3 i n
  unmount_all
  rm -rf "$back" "$back"-[0-9]*
  for ((i = 0; i < count; ++i)); do
    if [ "$i" = 0 ] || [ "$copies" -gt 1 ]; then
      "$build/plant" "$data/template-$tree/plan.txt" "$(backing_of "$i")"
    fi
  done
  sync
  rm -f "$out"/stats-[0-9]*.txt
  for ((i = 0; i < count; ++i)); do
    mkdir -p "$mounts/$i"
    local -a limit_arg=()
    [ "$limit" -gt 0 ] && limit_arg=(--max-inflight "$limit")
    "$build/latency_fs" "$(backing_of "$i")" "$mounts/$i" --delay "$request_delay" --caches off \
      "${limit_arg[@]}" --stats "$out/stats-$i.txt" 2>"$out/latency_fs-$i.err" &
    fs_pids[i]=$!
  done
  for ((i = 0; i < count; ++i)); do
    for n in $(seq 200); do
      if mounted "$mounts/$i"; then continue 2; fi
      if ! kill -0 "${fs_pids[$i]}" 2>/dev/null; then break; fi
      sleep 0.05
    done
    log "latency_fs did not mount $mounts/$i, see $out/latency_fs-$i.err"
    cat "$out/latency_fs-$i.err" >&2
    exit 1
  done
}

listing() { (cd "${1:-$back}" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort); }

# The output of a pass with the clock taken out.
unclocked() {
  LC_ALL=C sed -E 's/^(Letzte Löschaktion am|Alle Dateien vor dem) [0-9.]+( um [0-9:]+)?/\1 DATE/' "$1"
}

stat_value() { awk -v k="$2" '$1 == k { print $2 }' "$1" 2>/dev/null || true; }

# Sets cmd (the command line) and count (the mounts) for a row. Every row
# names the tree by the common path, so that all records name the same
# paths.
set_row() {
  local row=$1
  copies=1
  tree=$template
  case $row in
    fegaus-jobs*)
      count=1
      cmd=(env OMPI_COMM_WORLD_RANK=0 "$here/mpi_rank.sh" "$mounts" "$common"
        "$build/fegaus" --once --jobs "${row#fegaus-jobs}" "$days" "$common") ;;
    clients-*)
      # Each client binds mount I (I from OMPI_COMM_WORLD_RANK, as a rank
      # does) and writes its record to out/stdout-I.txt.
      count=${row#clients-}
      copies=$count
      # shellcheck disable=SC2016
      cmd=(bash -c 'rank=$0 n=$1 mounts=$2 common=$3 out=$4; shift 4
        pids=()
        for ((i = 0; i < n; ++i)); do
          OMPI_COMM_WORLD_RANK=$i "$rank" "$mounts" "$common" "$@" >"$out/stdout-$i.txt" &
          pids+=($!)
        done
        code=0
        for pid in "${pids[@]}"; do wait "$pid" || code=$?; done
        exit $code' "$here/mpi_rank.sh" "$count" "$mounts" "$common" "$out"
        "$build/fegaus" --once --jobs "$jobs" "$days" "$common") ;;
    flat-mpi-*)
      count=${row#flat-mpi-}
      tree=$flat_template
      cmd=(mpirun --oversubscribe --bind-to none --mca pml ob1 --mca btl self,vader
        -np "$count" "$here/mpi_rank.sh" "$mounts" "$common"
        "$mpi_bin" --jobs "$jobs" "$days" "$common") ;;
    mpi-*)
      count=${row#mpi-}
      # The ranks talk through shared memory, as on one machine they
      # would: named, so that Open MPI does not first probe the network
      # transports it was built with (0.2 s of every run here, as a site
      # names those of its own network).
      cmd=(mpirun --oversubscribe --bind-to none --mca pml ob1 --mca btl self,vader
        -np "$count" "$here/mpi_rank.sh" "$mounts" "$common"
        "$mpi_bin" --jobs "$jobs" "$days" "$common") ;;
    *) log "unknown row $row"; exit 1 ;;
  esac
}

# What fegaus --once --jobs 1 writes on the tree TREE, through one mount
# without delay: the record every row on it must write.
reference() {
  tree=$1
  log "the reference on $tree: fegaus --once --jobs 1"
  mount_fresh 1 0 0
  env OMPI_COMM_WORLD_RANK=0 "$here/mpi_rank.sh" "$mounts" "$common" \
    "$build/fegaus" --once --jobs 1 "$days" "$common" >"$out/stdout.txt" 2>"$out/stderr-reference.txt" || {
    log "fegaus --once --jobs 1 failed, see $out/stderr-reference.txt"
    exit 1
  }
  unmount_all
  unclocked "$out/stdout.txt" >"$out/reference-$tree.txt"
  if ! listing | cmp -s - "$data/template-$tree/expect-enter-old.txt"; then
    log "fegaus --once --jobs 1 did not leave what the plan expects"
    exit 1
  fi
}

# One timed run of a row on a fresh bed; appends to runs.tsv, mounts.tsv
# and outputs.tsv.
time_row() {
  local row=$1 round=$2
  set_row "$row"
  mount_fresh "$count" "$delay" "$slots"
  /usr/bin/time -o "$out/time.txt" -f '%e %U %S %M %x' "${cmd[@]}" \
    >"$out/stdout.txt" 2>"$out/stderr-$row.txt" || true
  unmount_all
  local measured status=ok code same=ok i value requests=0 busy="" record
  measured=$(tail -n 1 "$out/time.txt")
  code=${measured##* }
  for ((i = 0; i < copies; ++i)); do
    if ! listing "$(backing_of "$i")" | cmp -s - "$data/template-$tree/expect-enter-old.txt"; then
      listing "$(backing_of "$i")" | diff - "$data/template-$tree/expect-enter-old.txt" >"$out/diff-$row.txt" || true
      log "  $row: result differs from the enter-old rule, see $out/diff-$row.txt"
      status=WRONG
    fi
    record="$out/stdout.txt"
    [ "$copies" -gt 1 ] && record="$out/stdout-$i.txt"
    if ! unclocked "$record" | cmp -s "$out/reference-$tree.txt" -; then
      unclocked "$record" | diff "$out/reference-$tree.txt" - >"$out/diff-stdout-$row-$round.txt" || true
      log "!!! $row, round $round: its record differs from that of fegaus --once --jobs 1, see $out/diff-stdout-$row-$round.txt"
      same=WRONG
    fi
  done
  if [ "$code" != 0 ]; then
    log "  $row: exit code $code, see $out/stderr-$row.txt"
    status=WRONG
  fi
  printf '%s\t%s\t%s\n' "$row" "$round" "$same" >>"$out/outputs.tsv"
  for ((i = 0; i < count; ++i)); do
    local file="$out/stats-$i.txt"
    cp "$file" "$out/stats-$row-$round-$i.txt" 2>/dev/null || true
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$round" "$i" "$(stat_value "$file" requests)" \
      "$(stat_value "$file" peak_inflight)" "$(stat_value "$file" mean_inflight)" >>"$out/mounts.tsv"
    value=$(stat_value "$file" requests)
    requests=$((requests + ${value:-0}))
    # A mount that served nothing was not this rank's client: its bind failed
    # or the rank named another path.
    if [ "${value:-0}" -eq 0 ]; then
      log "  $row: mount $i served no request"
      status=WRONG
    fi
    busy+=" $(stat_value "$file" mean_inflight)"
  done
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$row" "$count" "$round" "${measured// /$'\t'}" "$status" \
    "$requests" >>"$out/runs.tsv"
  log "  $row: $measured $status, record $same, $requests requests, mean in flight per mount:$busy"
}

install_missing
build_programs
mkdir -p "$data" "$common"
rm -rf "$out"
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'tool\tranks\tround\twall\tuser\tsys\trss\texit\tcheck\trequests\n' >"$out/runs.tsv"
printf 'tool\tround\tmount\trequests\tpeak\tmean\n' >"$out/mounts.tsv"
printf 'tool\tround\tcheck\n' >"$out/outputs.tsv"
make_template "$template" "$tree_size" 0
make_template "$flat_template" "$flat_size" 1
reference "$flat_template"
reference "$template"

rows=("fegaus-jobs$jobs")
for r in "${ranks[@]}"; do rows+=("mpi-$r"); done
for r in "${ranks[@]}"; do [ "$r" = 4 ] && rows+=("clients-$r"); done
for r in "${ranks[@]}"; do [ "$r" = 1 ] || [ "$r" = 4 ] && rows+=("flat-mpi-$r"); done
for round in $(seq 1 "$rounds"); do
  log "round $round of $rounds"
  for i in "${!rows[@]}"; do
    time_row "${rows[$(((i + round - 1) % ${#rows[@]}))]}" "$round"
  done
done
rm -rf "$back" "$back"-[0-9]*
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 "$here/mpi_report.py" "$out" "$here" \
  --machine "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r), backing file system $(df --output=fstype "$data" | tail -n 1), libfuse $(pkg-config --modversion fuse3)" \
  --versions "$("$build/fegaus" --version | head -n1); $("$mpi_bin" --version 2>/dev/null | head -n1 || echo fegaus-mpi); $(mpirun --version 2>/dev/null | head -n1)" \
  --load "$load_before / $load_after" --seconds $((SECONDS - started)) \
  --size "$tree_size" --delay "$delay" --slots "$slots" --jobs "$jobs" --template "$template" \
  --flat-size "$flat_size" --flat-template "$flat_template"
gnuplot "$out/mpi.gp"
log "wrote $here/results.md (section \"Several clients\"), $out/readme-mpi.md and $here/mpi.png in $((SECONDS - started)) s"
if grep -q WRONG "$out/runs.tsv" "$out/outputs.tsv"; then
  log "!!! some results are WRONG (see the check columns and the messages above)"
  exit 1
fi
