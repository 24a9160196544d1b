#!/usr/bin/env bash
# The installed package under a real systemd: builds a Debian 12 root with
# mmdebstrap from this machine's package sources, boots it with
# systemd-nspawn, installs the package and checks the instances, the
# journal, the checks before a start, removal, reinstall, upgrade and purge.
#
#   tests/system/run.sh PACKAGE.deb
#
# Needs root, mmdebstrap, systemd-container (systemd-nspawn), util-linux
# (nsenter), e2fsprogs (chattr), dpkg-dev and python3 on the host, and
# network access to the package sources. FEGAUS_SYSTEM_ROOT_TAR names a
# root tarball made before by this script, to save its build (about a
# minute); without it the root is built once per run.
set -euo pipefail

deb=$(realpath "$1")
work=$(mktemp -d /var/tmp/fegaus-system.XXXXXX)
machine="fegaus-system-$$"
nspawn_pid=
leader=
failures=0

finish() {
  local status=$?
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  if [ -d "$work/root" ]; then
    chattr -R -i "$work/root/var/tmp" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -s "$work/console.log" ]; then
    echo "--- the container's console (last lines)" >&2
    tail -n 30 "$work/console.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT

say() { printf '== %s\n' "$*"; }
check() {
  # check WHAT COMMAND...: runs the command, counts a failure.
  local what=$1
  shift
  if "$@"; then
    printf 'ok   %s\n' "$what"
  else
    printf 'FAIL %s\n' "$what" >&2
    failures=$((failures + 1))
  fi
}

inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# Polls COMMAND... every 0.2 s for up to SECONDS.
wait_for() {
  local seconds=$1
  shift
  local tries=$((seconds * 5))
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# --- the root and the packages

tarball=${FEGAUS_SYSTEM_ROOT_TAR:-}
if [ -z "$tarball" ] || [ ! -s "$tarball" ]; then
  say "building a Debian 12 root with mmdebstrap"
  tarball=$work/root.tar
  sources=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list)
  existing=()
  for file in "${sources[@]}"; do [ -s "$file" ] && existing+=("$file"); done
  mmdebstrap --quiet --format=tar --variant=minbase \
    --include=systemd,systemd-sysv,dbus,python3-minimal,e2fsprogs,procps \
    bookworm "$tarball" "${existing[@]}"
fi

# A second package of the same contents with a higher version, as an
# upgrade brings it.
version=$(dpkg-deb -f "$deb" Version)
rm -rf "$work/repack"
dpkg-deb -R "$deb" "$work/repack"
sed -i "s/^Version: .*/Version: ${version}+upgrade1/" "$work/repack/DEBIAN/control"
dpkg-deb -b "$work/repack" "$work/fegaus-upgrade.deb" >/dev/null
package_files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print substr($6, 2)}')

say "booting the container"
mkdir "$work/root"
tar -C "$work/root" -xf "$tarball"
# Persistent journal: a volatile one in a small /run could rotate away lines.
mkdir -p "$work/root/var/log/journal"
cp "$deb" "$work/root/root/fegaus.deb"
cp "$work/fegaus-upgrade.deb" "$work/root/root/fegaus-upgrade.deb"
systemd-nspawn -q -b --keep-unit --register=no -M "$machine" -D "$work/root" \
  --console=read-only >"$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's PID 1: the child of systemd-nspawn once it runs systemd
# (an intermediate child comes first).
find_leader() {
  leader=$(ps -o pid=,comm= --ppid "$nspawn_pid" | awk '$2 == "systemd" {print $1; exit}')
  [ -n "$leader" ]
}
wait_for 30 find_leader || { echo "the container did not start" >&2; exit 1; }
booted() {
  local state
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [ "$state" = running ] || [ "$state" = degraded ]
}
wait_for 60 booted || { echo "the container did not boot" >&2; exit 1; }

# Writes old entries below DIRECTORY (inside): COUNT files dated 2020.
make_old_files() {
  inside python3 -c '
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
os.makedirs(root, exist_ok=True)
for i in range(count):
    path = "%s/f%06d" % (root, i)
    with open(path, "w"):
        pass
    os.utime(path, (1577836800, 1577836800))
' "$1" "$2"
}

# The program's own lines of UNIT as JSON, one object a line (on the host).
journal_json() {
  inside journalctl --no-pager -o json _SYSTEMD_UNIT="$1"
}
# Prints "LINES PRIORITIES" for UNIT: how many lines carry the text
# PATTERN (a regular expression), and their priorities.
count_lines() {
  journal_json "$1" | python3 -c '
import json, re, sys
pattern = re.compile(sys.argv[1])
count, priorities = 0, set()
for line in sys.stdin:
    entry = json.loads(line)
    message = entry.get("MESSAGE")
    if isinstance(message, list):
        message = bytes(message).decode("utf-8", "replace")
    if message is not None and pattern.search(message):
        count += 1
        priorities.add(entry.get("PRIORITY"))
print(count, ",".join(sorted(p for p in priorities if p)))
' "$2"
}
# expect_lines WHAT UNIT PATTERN "COUNT PRIORITIES" [count]: the lines of
# UNIT that match, with their priorities (only their count with "count").
expect_lines() {
  local actual
  actual=$(count_lines "$2" "$3")
  if [ "${5:-}" = count ]; then actual=${actual%% *}; fi
  if [ "$actual" = "$4" ]; then
    printf 'ok   %s\n' "$1"
  else
    printf 'FAIL %s: "%s", not "%s"; the unit wrote:\n' "$1" "$actual" "$4" >&2
    inside journalctl --no-pager -o cat _SYSTEMD_UNIT="$2" | sed -n '1,12s/^/       /p' | cat -A >&2
    failures=$((failures + 1))
  fi
}
unit_property() { inside systemctl show -P "$2" "$1"; }
unit_done() { [ "$(unit_property "$1" ActiveState)" != activating ]; }

say "installing the package"
inside dpkg -i /root/fegaus.deb >/dev/null
check "nothing is enabled by the installation" \
  test -z "$(inside sh -c 'ls /etc/systemd/system/*.wants/ 2>/dev/null | grep fegaus' || true)"

say "the system's runtime state is never a purge root"
inside touch -d '2020-01-01' /run/fegaus-canary
run_code=0
inside fegaus --once 30 /run >/dev/null 2>"$work/run-errors" </dev/null || run_code=$?
check "fegaus --once 30 /run ends with 1" test "$run_code" = 1
check "it says why" grep -q 'Laufzeitzustand' "$work/run-errors"
check "nothing in /run was deleted" inside test -e /run/fegaus-canary
inside rm -f /run/fegaus-canary

say "an instance for a path with '-' reads its own settings"
inside mkdir -p /var/tmp/my-scratch
inside touch -d '6 days ago' /var/tmp/my-scratch/six-days
inside touch -d '4 days ago' /var/tmp/my-scratch/four-days
inside mkdir -p /etc/fegaus/var/tmp
printf 'FEGAUS_DAYS=5\n' >"$work/root/etc/fegaus/var/tmp/my-scratch.conf"
dash_unit="fegaus-once@$(inside systemd-escape --path /var/tmp/my-scratch).service"
check "the instance is named with \\x2d" test "$dash_unit" = 'fegaus-once@var-tmp-my\x2dscratch.service'
check "systemctl show names its settings file" \
  grep -q '/etc/fegaus/var/tmp/my-scratch.conf' <<<"$(unit_property "$dash_unit" EnvironmentFiles)"
inside systemctl start "$dash_unit" || true
check "the pass ran with success" test "$(unit_property "$dash_unit" Result)" = success
check "5 days: the entry of 6 days is deleted" test ! -e "$work/root/var/tmp/my-scratch/six-days"
check "5 days: the entry of 4 days stays" test -e "$work/root/var/tmp/my-scratch/four-days"

say "a path with blanks and non-ASCII letters"
odd='/var/tmp/Grüne Äpfel-1'
inside mkdir -p "$odd"
inside touch -d '6 days ago' "$odd/six-days"
inside touch -d '4 days ago' "$odd/four-days"
mkdir -p "$work/root/etc/fegaus/var/tmp"
printf 'FEGAUS_DAYS=5\n' >"$work/root/etc/fegaus$odd.conf"
odd_unit="fegaus-once@$(inside systemd-escape --path "$odd").service"
inside systemctl start "$odd_unit" || true
check "the pass ran with success" test "$(unit_property "$odd_unit" Result)" = success
check "5 days: the entry of 6 days is deleted" test ! -e "$work/root$odd/six-days"
check "5 days: the entry of 4 days stays" test -e "$work/root$odd/four-days"

say "settings that cannot be taken fail the start, naming the file"
inside mkdir -p /var/tmp/badly-set
inside touch -d '6 days ago' /var/tmp/badly-set/six-days
printf 'FEGAUS_DAYS 5\n' >"$work/root/etc/fegaus/var/tmp/badly-set.conf"
bad_unit='fegaus-once@var-tmp-badly\x2dset.service'
inside systemctl start "$bad_unit" 2>/dev/null || true
check "the start failed" test "$(unit_property "$bad_unit" Result)" != success
check "nothing was deleted" test -e "$work/root/var/tmp/badly-set/six-days"
expect_lines "the message names the file and the line" "$bad_unit" '/etc/fegaus/var/tmp/badly-set.conf, Zeile 1' "1 3"
rm "$work/root/etc/fegaus/var/tmp/badly-set.conf"
mkdir "$work/root/etc/fegaus/var/tmp/badly-set.conf"
inside systemctl reset-failed "$bad_unit"
inside systemctl start "$bad_unit" 2>/dev/null || true
check "a settings file that cannot be read fails the start" \
  test "$(unit_property "$bad_unit" Result)" != success
expect_lines "its message names it" "$bad_unit" 'badly-set.conf kann nicht gelesen werden' "1 3"

rmdir "$work/root/etc/fegaus/var/tmp/badly-set.conf"
# Settings where earlier versions looked for them are no longer read: the
# instance does not start until they are moved.
printf 'FEGAUS_DAYS=5\n' >"$work/root/etc/fegaus/var-tmp-moved.conf"
inside mkdir -p /var/tmp/moved
inside systemctl start fegaus-once@var-tmp-moved.service 2>/dev/null || true
check "settings in the former place fail the start" \
  test "$(unit_property fegaus-once@var-tmp-moved.service Result)" != success
expect_lines "the message names both places" fegaus-once@var-tmp-moved.service \
  '^fegaus: /etc/fegaus/var-tmp-moved.conf wird nicht mehr gelesen: .* nach /etc/fegaus/var/tmp/moved.conf$' "1 3"
rm "$work/root/etc/fegaus/var-tmp-moved.conf"

say "a missing directory skips the start"
missing_unit='fegaus-once@var-tmp-missing.service'
inside systemctl start "$missing_unit"
check "not failed" test "$(unit_property "$missing_unit" Result)" = success
check "its condition failed" test "$(unit_property "$missing_unit" ConditionResult)" = no

say "the timer starts its service"
inside mkdir -p /var/tmp/scratch
inside touch -d '40 days ago' /var/tmp/scratch/old
# A stamp of two hours ago: the persistent timer catches up at once.
inside mkdir -p /var/lib/systemd/timers
inside touch -d '2 hours ago' /var/lib/systemd/timers/stamp-fegaus-once@var-tmp-scratch.timer
inside systemctl enable --now fegaus-once@var-tmp-scratch.timer 2>/dev/null
timer_ran() { [ "$(count_lines fegaus-once@var-tmp-scratch.service ' Fehler$' | cut -d' ' -f1)" = 1 ]; }
check "the service ran and wrote its counts" wait_for 60 timer_ran
check "it deleted the old entry" test ! -e "$work/root/var/tmp/scratch/old"

say "a pass of 200 000 deletions keeps every line in the journal"
make_old_files /var/tmp/big 200000
inside touch -d '2020-01-01' /var/tmp/big
started=$(date +%s.%N)
inside systemctl start fegaus-once@var-tmp-big.service
awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "     (the pass took %.1f s)\n", to - from }'
big_counted() { [ "$(count_lines fegaus-once@var-tmp-big.service '^<?[0-9]?>?200\.000 Dateien' | cut -d' ' -f1)" = 1 ]; }
wait_for 60 big_counted || true
expect_lines "200 000 deletion lines at priority 6" fegaus-once@var-tmp-big.service '^01\.01\.2020    f[0-9]{6}   /var/tmp/big/f[0-9]{6}$' "200000 6"
expect_lines "the counts line at priority 5" fegaus-once@var-tmp-big.service '^200\.000 Dateien und 0 Verzeichnisse gelöscht' "1 5"
check "no line lost to the rate limit" \
  test -z "$(inside journalctl --no-pager -o cat -u systemd-journald | grep -i suppressed || true)"
check "the directory is empty" test -z "$(ls -A "$work/root/var/tmp/big")"

say "systemctl stop during a pass ends it in order"
make_old_files /var/tmp/stopped 200000
inside touch -d '2020-01-01' /var/tmp/stopped
inside systemctl start --no-block fegaus-once@var-tmp-stopped.service
# The program runs once its settings are checked; a moment later its pass
# is under way.
program_runs() { [ "$(unit_property fegaus-once@var-tmp-stopped.service MainPID)" != 0 ]; }
wait_for 30 program_runs || true
sleep 0.5
inside systemctl stop fegaus-once@var-tmp-stopped.service
left=$(find "$work/root/var/tmp/stopped" -mindepth 1 | wc -l)
sleep 1
shown=$(count_lines fegaus-once@var-tmp-stopped.service '/var/tmp/stopped/f' | cut -d' ' -f1)
check "stopped before the end ($left left)" test "$left" -gt 0
check "every entry deleted has its line ($shown shown)" test "$((left + shown))" = 200000
expect_lines "no report of a pass cut short" fegaus-once@var-tmp-stopped.service ' Fehler$' "0" count
check "ended by SIGTERM" test "$(unit_property fegaus-once@var-tmp-stopped.service ExecMainStatus)" = 15

say "a deletion that fails shows as a failure with a message"
inside mkdir -p /var/tmp/guarded
inside touch -d '40 days ago' /var/tmp/guarded/immutable /var/tmp/guarded/plain
chattr +i "$work/root/var/tmp/guarded/immutable"
inside systemctl start fegaus-once@var-tmp-guarded.service 2>/dev/null || true
chattr -i "$work/root/var/tmp/guarded/immutable"
check "the run failed with 3" \
  test "$(unit_property fegaus-once@var-tmp-guarded.service ExecMainStatus)" = 3
expect_lines "the entry kept is a warning" fegaus-once@var-tmp-guarded.service 'immutable  \(nicht gelöscht: ' "1 4"
expect_lines "standard error says why, as an error" fegaus-once@var-tmp-guarded.service '^fegaus: 1 Eintrag konnte wegen eines Fehlers' "1 3"
check "the plain entry went" test ! -e "$work/root/var/tmp/guarded/plain"

say "the service sees which sockets are bound"
inside mkdir -p /var/tmp/sockets
inside python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.bind("/var/tmp/sockets/stale"); s.close()'
inside systemd-run --unit=fegaus-test-listener python3 -c '
import socket, time
s = socket.socket(socket.AF_UNIX)
s.bind("/var/tmp/sockets/live")
s.listen()
time.sleep(3600)
' >/dev/null 2>&1
wait_for 10 test -S "$work/root/var/tmp/sockets/live"
inside touch -h -d '2020-01-01' /var/tmp/sockets/stale /var/tmp/sockets/live
inside systemctl start fegaus-once@var-tmp-sockets.service || true
check "the stale socket is deleted" test ! -e "$work/root/var/tmp/sockets/stale"
check "the bound socket stays" test -S "$work/root/var/tmp/sockets/live"
expect_lines "its line says it is in use" fegaus-once@var-tmp-sockets.service 'live  \(nicht gelöscht: in Gebrauch\)' "1" count
inside systemctl stop fegaus-test-listener

say "a resident instance writes one countdown line and no key hint"
inside mkdir -p /var/tmp/resident
inside systemctl enable --now fegaus@var-tmp-resident.service 2>/dev/null
counting() { [ "$(count_lines fegaus@var-tmp-resident.service '^Noch ' | cut -d' ' -f1)" = 1 ]; }
check "one countdown line" wait_for 20 counting
expect_lines "no key hint" fegaus@var-tmp-resident.service 'Abbrechen' "0" count

say "removal, reinstall, upgrade"
inside dpkg -r fegaus >/dev/null
check "the resident instance is stopped" \
  test "$(inside systemctl is-active fegaus@var-tmp-resident.service || true)" != active
for file in $package_files; do
  case "$file" in /etc/*) continue ;; esac
  check "removed: $file" test ! -e "$work/root$file"
done
inside dpkg -i /root/fegaus.deb >/dev/null
check "reinstalled: the resident instance runs again" \
  test "$(inside systemctl is-active fegaus@var-tmp-resident.service)" = active
check "reinstalled: the timer runs again" \
  test "$(inside systemctl is-active fegaus-once@var-tmp-scratch.timer)" = active
before=$(unit_property fegaus@var-tmp-resident.service MainPID)
inside dpkg -i /root/fegaus-upgrade.deb >/dev/null
check "upgraded" test "$(inside dpkg-query -W -f '${Version}' fegaus)" = "${version}+upgrade1"
check "upgraded: the resident instance runs the new program" \
  test "$(unit_property fegaus@var-tmp-resident.service MainPID)" != "$before"
check "upgraded: it runs" test "$(inside systemctl is-active fegaus@var-tmp-resident.service)" = active
check "upgraded: the timer runs" \
  test "$(inside systemctl is-active fegaus-once@var-tmp-scratch.timer)" = active

say "purge leaves nothing"
inside dpkg -P fegaus >/dev/null
for file in $package_files; do
  check "purged: $file" test ! -e "$work/root$file"
done
check "purged: /etc/fegaus" test ! -e "$work/root/etc/fegaus"
check "purged: no link of an instance" \
  test -z "$(find "$work/root/etc/systemd/system" -name 'fegaus*')"
check "purged: no timer stamp" \
  test -z "$(find "$work/root/var/lib/systemd/timers" -name '*fegaus*')"
check "purged: no unit left loaded" \
  test -z "$(inside systemctl list-units --all --no-legend 'fegaus*' | grep -v not-found || true)"

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
say "every check passed"
