#!/usr/bin/env bash
# Times one pass of `fegaus --once`, on one thread and with `--jobs 2`,
# against the floor program and its peers (GNU find, systemd-tmpfiles,
# tmpreaper) on identical fresh trees, checks that each deleted exactly what
# its rule asks for and that the pass on two threads writes what the pass on
# one writes, and writes bench/results.md and bench/wall.png.
#
#   bench/run.sh [--quick]
#   bench/run.sh --latency DELAY [--flat-delay DELAY] [--quick]
#   bench/run.sh --mpi [--quick]
#
# --latency: the same tools on a slow file system instead, at several
# --jobs (bench/latency.sh says how).
# --mpi: fegaus-mpi on 1 to 8 ranks, each rank a client with its own slow
# mount, beside fegaus on one mount (bench/mpi_bed.sh says how).
#
# After the table, the peak memory of a pass on a deep chain of directories
# with large listings (bench/deep_chain.sh) is added to results.md.
#
# --quick: 100 000 entries only. Otherwise 100 000 (5 rounds) and 1 000 000
# entries (3 rounds); about 25 minutes on 2 cores (--quick: 5). Trees live in
# $FEGAUS_BENCH_DATA (default /var/tmp/fegaus-bench), never in the repo.
# Installs what is missing with apt-get (as root).
#
# Every run is timed by GNU time: wall time, user and system CPU time and
# peak resident set of the process, its threads and the children it waited
# for (wait4), and its exit code.
#
# The row fegaus-jobs2 runs `fegaus --once --jobs 2 DAYS DIR`; the
# environment variable FEGAUS_BENCH_JOBS_ARGS replaces `--jobs 2` (an empty
# value runs it on one thread, to try the script with a binary that has no
# --jobs). results.md names the options it ran with.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=${FEGAUS_BENCH_DATA:-/var/tmp/fegaus-bench}
build="$repo/build-bench"
days=30
fraction=0.5
seed=1
sizes=(100000 1000000)
if [ "${1:-}" = "--latency" ] && [ $# -ge 2 ]; then
  shift
  exec "$here/latency.sh" "$@"
elif [ "${1:-}" = "--mpi" ]; then
  shift
  exec "$here/mpi_bed.sh" "$@"
elif [ "${1:-}" = "--quick" ]; then
  sizes=(100000)
elif [ $# -gt 0 ]; then
  echo "usage: bench/run.sh [--quick] | --latency DELAY [--flat-delay DELAY] [--quick] | --mpi [--quick]" >&2
  exit 2
fi
rounds_for() { if [ "$1" -le 100000 ]; then echo 5; else echo 3; fi; }
# The order of the first round; each further round starts one tool later.
tools=(fegaus fegaus-jobs2 floor floor-lines find-prune find-mtime systemd-tmpfiles tmpreaper)
read -r -a jobs_args <<<"${FEGAUS_BENCH_JOBS_ARGS---jobs 2}"
started=$SECONDS

log() { printf '%s\n' "$*" >&2; }

install_missing() {
  local -a packages=()
  command -v cmake >/dev/null || packages+=(cmake)
  command -v g++ >/dev/null || packages+=(g++)
  command -v cc >/dev/null || packages+=(gcc)
  command -v python3 >/dev/null || packages+=(python3)
  [ -e /usr/include/gtest/gtest.h ] || packages+=(libgtest-dev)  # the build needs it
  command -v strace >/dev/null || packages+=(strace)
  [ -x /usr/bin/time ] || packages+=(time)
  command -v gnuplot >/dev/null || packages+=(gnuplot-nox)
  command -v tmpreaper >/dev/null || [ -x /usr/sbin/tmpreaper ] || packages+=(tmpreaper)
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
}

build_programs() {
  log "building fegaus (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target fegaus -j2 >/dev/null
  cc -O2 -Wall -Wextra -o "$build/floor" "$here/floor.c"
  cc -O2 -Wall -Wextra -o "$build/plant" "$here/plant.c"
}

# A plan is kept between runs while its parameters and generator are the
# same and its new entries are still far from the cut-off.
make_template() {
  local n=$1 dir="$data/template-$1"
  local key
  key="n=$n fraction=$fraction days=$days seed=$seed $(sha256sum <"$here/make_tree.py")"
  if [ -f "$dir/key" ] && [ "$(cat "$dir/key")" = "$key" ]; then
    local made
    made=$(awk '$1 == "now" { print $2 }' "$dir/info.txt")
    if [ $(($(date +%s) - made)) -lt $((3 * 86400)) ]; then return; fi
  fi
  log "planning $n entries"
  rm -rf "$dir"
  python3 "$here/make_tree.py" "$n" "$fraction" "$days" "$dir" --seed "$seed"
  echo "$key" >"$dir/key"
}

# A fresh copy of the tree, written to disk before the clock starts.
fresh_tree() {
  rm -rf "$work"
  "$build/plant" "$data/template-$1/plan.txt" "$work"
  sync
}

listing() { (cd "$work" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort); }

# Sets cmd (the command line) and rule (what it must leave) for a tool.
set_tool() {
  local tool=$1 n=$2
  case $tool in
    fegaus) cmd=("$build/fegaus" --once "$days" "$work") rule=enter-old ;;
    fegaus-jobs2) cmd=("$build/fegaus" --once "${jobs_args[@]}" "$days" "$work") rule=enter-old ;;
    floor) cmd=("$build/floor" "$days" "$work") rule=enter-old ;;
    floor-lines) cmd=("$build/floor" "$days" "$work" --lines "$out/floor-lines-$n.txt") rule=enter-old ;;
    # -delete would switch on -depth, under which -prune does nothing; so
    # find lists, pruning new directories, and rm deletes the list backwards
    # (contents before their directory; a directory that keeps entries stays).
    find-prune)
      cmd=(sh -c 'find "$1" -mindepth 1 \( -type d -newermt "$2" -prune \) -o \( ! -newermt "$2" -print \) | tac | xargs -d "\n" -r rm -d -- 2>/dev/null' sh "$work" "$cutoff")
      rule=enter-old ;;
    find-mtime) cmd=(find "$work" -mindepth 1 -mtime "+$days" -delete) rule=enter-all ;;
    systemd-tmpfiles)
      printf 'e %s - - - mM:%dd\n' "$work" "$days" >"$out/tmpfiles.conf"
      cmd=(systemd-tmpfiles --clean "$out/tmpfiles.conf") rule=enter-all ;;
    tmpreaper) cmd=("$(command -v tmpreaper || echo /usr/sbin/tmpreaper)" --mtime --all --runtime=3600 "${days}d" "$work") rule=enter-all ;;
  esac
}

# Compares what is left with the rule's expectation; a tool that skips work
# is marked, not timed as a winner.
verify() {
  local tool=$1 n=$2
  if listing | cmp -s - "$data/template-$n/expect-$rule.txt"; then
    echo ok
  else
    listing | diff - "$data/template-$n/expect-$rule.txt" >"$out/diff-$tool-$n.txt" || true
    log "  $tool at $n: result differs from the $rule rule, see $out/diff-$tool-$n.txt"
    echo WRONG
  fi
}

# Wall s, user s, system s, peak RSS KB, exit code. GNU time takes them
# from wait4, so they cover every thread of the process and every child it
# waited for (a pipeline's RSS is that of its largest process).
time_tool() {
  local tool=$1 n=$2 round=$3
  set_tool "$tool" "$n"
  fresh_tree "$n"
  /usr/bin/time -o "$out/time.txt" -f '%e %U %S %M %x' "${cmd[@]}" \
    >"$out/stdout-$tool-$n.txt" 2>"$out/stderr-$tool-$n.txt" || true
  local measured status code
  measured=$(tail -n 1 "$out/time.txt")
  status=$(verify "$tool" "$n")
  code=${measured##* }
  # find, xargs and tmpreaper report entries they could not delete (a
  # directory that keeps entries); fegaus and the floor end with 0.
  if [ "$code" != 0 ] && [[ $tool == fegaus* || $tool == floor* ]]; then
    log "  $tool at $n: exit code $code, see $out/stderr-$tool-$n.txt"
    status=WRONG
  fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$n" "$tool" "$round" "${measured// /$'\t'}" "$status" >>"$out/runs.tsv"
  log "  $tool: $measured $status"
}

# The output of a pass with the clock taken out: the report's time of the
# pass and its cut-off date come from each run's own clock.
unclocked() {
  LC_ALL=C sed -E 's/^(Letzte Löschaktion am|Alle Dateien vor dem) [0-9.]+( um [0-9:]+)?/\1 DATE/' "$1"
}

# After every round: what fegaus-jobs2 wrote must be what fegaus wrote on
# its own fresh copy of the tree in the same round, byte for byte apart from
# the clock; and what fegaus wrote must be what it wrote in round 1, which
# shows that the copies were the same.
same_output() {
  local n=$1 round=$2 one="$out/stdout-fegaus-$n.txt"
  if [ "$round" -eq 1 ]; then
    unclocked "$one" >"$out/stdout-fegaus-$n-round1.txt"
  fi
  unclocked "$one" >"$out/one.txt"
  compare_output "$n" "$round" fegaus-jobs2 "$out/one.txt" "$out/stdout-fegaus-jobs2-$n.txt" \
    "fegaus on one thread in the same round"
  if [ "$round" -gt 1 ]; then
    compare_output "$n" "$round" fegaus "$out/stdout-fegaus-$n-round1.txt" "$one" "fegaus in round 1"
  fi
  rm -f "$out/one.txt"
}

compare_output() {
  local n=$1 round=$2 tool=$3 expected=$4 written=$5 what=$6 status=ok
  if ! [ -s "$expected" ] || ! unclocked "$written" | cmp -s "$expected" -; then
    unclocked "$written" | diff "$expected" - >"$out/diff-stdout-$tool-$n-$round.txt" || true
    log "!!! $tool at $n entries, round $round: its standard output differs from that of $what"
    log "!!! see $out/diff-stdout-$tool-$n-$round.txt"
    status=WRONG
  fi
  printf '%s\t%s\t%s\t%s\n' "$n" "$tool" "$round" "$status" >>"$out/outputs.tsv"
}

# Before any timing: the binary must take the options of fegaus-jobs2.
try_jobs_args() {
  rm -rf "$work"
  mkdir -p "$work"
  if ! "$build/fegaus" --once --dry-run "${jobs_args[@]}" "$days" "$work" >/dev/null 2>"$out/try.txt"; then
    log "fegaus refuses: fegaus --once ${jobs_args[*]} $days DIR"
    cat "$out/try.txt" >&2
    log "FEGAUS_BENCH_JOBS_ARGS sets other options for the row fegaus-jobs2 (empty: one thread)"
    exit 1
  fi
  rm -rf "$work"
}

count_calls() {
  local tool=$1 n=$2
  set_tool "$tool" "$n"
  fresh_tree "$n"
  strace -f -c -o "$out/strace-$tool-$n.txt" "${cmd[@]}" >/dev/null 2>&1 || true
  printf '%s\t%s\t%s\t%s\n' "$n" "$tool" \
    "$(awk '$NF == "total" { print $4 }' "$out/strace-$tool-$n.txt")" "$(verify "$tool" "$n")" \
    >>"$out/calls.tsv"
}

install_missing
build_programs
mkdir -p "$data"
work="$data/work"
out="$data/out"
rm -rf "$out"
mkdir -p "$out"
cutoff="$(date -d "$(date +%F) $days days ago" +%F) 00:00:00"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
printf 'size\ttool\tround\twall\tuser\tsys\trss\texit\tcheck\n' >"$out/runs.tsv"
printf 'size\ttool\tcalls\tcheck\n' >"$out/calls.tsv"
printf 'size\ttool\tround\tcheck\n' >"$out/outputs.tsv"
try_jobs_args

for n in "${sizes[@]}"; do
  make_template "$n"
  # Warm-up: the plan, the binaries and the directory caches are read once
  # untimed, and the copy is checked against the plan.
  fresh_tree "$n"
  if [ "$(listing | wc -l)" -ne "$n" ]; then
    log "the planted tree does not hold $n entries"
    exit 1
  fi
  rounds=$(rounds_for "$n")
  for round in $(seq 1 "$rounds"); do
    log "$n entries, round $round of $rounds"
    # Each round starts with another tool, so none always runs first.
    for i in "${!tools[@]}"; do
      time_tool "${tools[$(((i + round - 1) % ${#tools[@]}))]}" "$n" "$round"
    done
    same_output "$n" "$round"
  done
done
n=${sizes[0]}
log "counting system calls at $n entries"
for tool in "${tools[@]}"; do count_calls "$tool" "$n"; done
rm -rf "$work"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# report.py writes results.md anew; the sections that bench/latency.sh and
# bench/mpi_bed.sh write (slow file systems, several clients) are kept and
# put back at the end.
kept_section=$(awk '/^## (Slow file systems|Several clients)$/ { keep = 1; print; next } /^## / { keep = 0 } keep' "$here/results.md" 2>/dev/null || true)
python3 "$here/report.py" "$out" "$here" \
  --machine "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r), $(df --output=fstype "$data" | tail -n 1) file system" \
  --versions "$("$build/fegaus" --version | head -n1); $(find --version | head -n1); systemd-tmpfiles $(systemd-tmpfiles --version | head -n1 | cut -d' ' -f2); tmpreaper $(tmpreaper 2>&1 | head -n1 | sed 's/.*Version: //')" \
  --load "$load_before / $load_after" --seconds $((SECONDS - started)) \
  --jobs-args "${jobs_args[*]}"
gnuplot "$out/wall.gp"
log "peak memory on a deep chain of old directories"
{
  printf '\n## Deep chain\n\nA chain of 3 000 old directories, each holding 120 new files with names\nof 200 bytes (bench/deep_chain.py):\n\n'
  "$here/deep_chain.sh" "$build/fegaus" "$data"
} >>"$here/results.md"
if [ -n "$kept_section" ]; then printf '\n%s\n' "$kept_section" >>"$here/results.md"; fi
log "wrote $here/results.md and $here/wall.png in $((SECONDS - started)) s"
if grep -q WRONG "$out/runs.tsv" "$out/calls.tsv" "$out/outputs.tsv"; then
  log "!!! some results are WRONG (see the result column and the messages above)"
  exit 1
fi
