#!/usr/bin/env bash
# Times one pass of `fegaus --once` against the floor program and its peers
# (GNU find, systemd-tmpfiles, tmpreaper) on identical fresh trees, checks
# that each deleted exactly what its rule asks for, and writes
# bench/results.md and bench/wall.png.
#
#   bench/run.sh [--quick]
#
# --quick: 100 000 entries only. Otherwise 100 000 (5 rounds) and 1 000 000
# entries (3 rounds); about 20 minutes on 2 cores (--quick: 4). Trees live in
# $FEGAUS_BENCH_DATA (default /var/tmp/fegaus-bench), never in the repo.
# Installs what is missing with apt-get (as root).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
data=${FEGAUS_BENCH_DATA:-/var/tmp/fegaus-bench}
build="$repo/build-bench"
days=30
fraction=0.5
seed=1
sizes=(100000 1000000)
if [ "${1:-}" = "--quick" ]; then
  sizes=(100000)
elif [ $# -gt 0 ]; then
  echo "usage: bench/run.sh [--quick]" >&2
  exit 2
fi
rounds_for() { if [ "$1" -le 100000 ]; then echo 5; else echo 3; fi; }
# fegaus first: the ratios are taken against it.
tools=(fegaus floor floor-lines find-prune find-mtime systemd-tmpfiles tmpreaper)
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

time_tool() {
  local tool=$1 n=$2 round=$3
  set_tool "$tool" "$n"
  fresh_tree "$n"
  /usr/bin/time -o "$out/time.txt" -f '%e %U %S %M' "${cmd[@]}" \
    >"$out/stdout-$tool-$n.txt" 2>"$out/stderr-$tool-$n.txt" || true
  local measured status
  measured=$(tail -n 1 "$out/time.txt")
  status=$(verify "$tool" "$n")
  printf '%s\t%s\t%s\t%s\t%s\n' "$n" "$tool" "$round" "${measured// /$'\t'}" "$status" >>"$out/runs.tsv"
  log "  $tool: $measured $status"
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
printf 'size\ttool\tround\twall\tuser\tsys\trss\tcheck\n' >"$out/runs.tsv"
printf 'size\ttool\tcalls\tcheck\n' >"$out/calls.tsv"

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
  done
done
n=${sizes[0]}
log "counting system calls at $n entries"
for tool in "${tools[@]}"; do count_calls "$tool" "$n"; done
rm -rf "$work"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 "$here/report.py" "$out" "$here" \
  --machine "$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r), $(df --output=fstype "$data" | tail -n 1) file system" \
  --versions "$("$build/fegaus" --version | head -n1); $(find --version | head -n1); systemd-tmpfiles $(systemd-tmpfiles --version | head -n1 | cut -d' ' -f2); tmpreaper $(tmpreaper 2>&1 | head -n1 | sed 's/.*Version: //')" \
  --load "$load_before / $load_after" --seconds $((SECONDS - started))
gnuplot "$out/wall.gp"
log "wrote $here/results.md and $here/wall.png in $((SECONDS - started)) s"
if grep -q WRONG "$out/runs.tsv" "$out/calls.tsv"; then exit 1; fi
