"""Runs where "/" itself is at stake, inside a private root: a directory of
the test's own that holds the program and its libraries, entered with
chroot. An old file at the top of that root shows whether a run ever purged
"/"; this machine's own root is never within reach."""

import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness

OLD = time.mktime((2020, 1, 1, 12, 0, 0, 0, 0, -1))
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def make_old_file(path):
    with open(path, "w") as f:
        f.write("old")
    os.utime(path, (OLD, OLD))


def libraries(program):
    """The shared libraries and the loader the program needs (ldd)."""
    output = subprocess.run(["ldd", program], capture_output=True, text=True,
                            check=True).stdout
    return sorted(set(re.findall(r"(/\S+)", output)))


CHROOT = shutil.which("chroot") or shutil.which("chroot", path="/usr/sbin:/sbin")


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("ldd") and CHROOT,
                     "needs root, ldd and chroot")
class PrivateRootTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-chroot-")
        self.addCleanup(shutil.rmtree, self.root, True)
        for path in [harness.binary()] + libraries(harness.binary()):
            inside = self.root + os.path.realpath(path)
            os.makedirs(os.path.dirname(inside), exist_ok=True)
            shutil.copy(os.path.realpath(path), inside)
            if path != os.path.realpath(path):
                os.makedirs(os.path.dirname(self.root + path), exist_ok=True)
                if not os.path.lexists(self.root + path):
                    os.symlink(os.path.realpath(path), self.root + path)
        self.program = os.path.realpath(harness.binary())
        self.canary = os.path.join(self.root, "canary")
        make_old_file(self.canary)
        probe = self.run_inside(["--version"])
        if probe.returncode != 0:
            # A sanitizer build reads its options and threads from /proc.
            proc = os.path.join(self.root, "proc")
            os.mkdir(proc)
            if subprocess.run(["mount", "-t", "proc", "proc", proc]).returncode == 0:
                self.addCleanup(subprocess.run, ["umount", "-l", proc])
                probe = self.run_inside(["--version"])
        if probe.returncode != 0:
            self.skipTest("the program does not start in a private root: %r" % probe.stderr)

    def run_inside(self, args):
        env = {"TMP": "/work/tmp", "PATH": "/usr/bin:/bin"}
        asan = os.environ.get("ASAN_OPTIONS")
        if asan is not None:
            env["ASAN_OPTIONS"] = asan
        return subprocess.run([CHROOT, self.root, self.program] + args, capture_output=True,
                              stdin=subprocess.DEVNULL, env=env, timeout=60)

    def test_the_root_is_refused_under_every_spelling(self):
        os.makedirs(os.path.join(self.root, "work", "tmp"))
        os.symlink("/", os.path.join(self.root, "work", "to-root"))
        for words in [["0", "/"], ["0", "//"], ["0", "/."], ["0", "/work/.."],
                      ["0", "/work/to-root"], ["0", "/work/to-root/work/.."], ["0", "/*.*"]]:
            with self.subTest(words=words):
                result = self.run_inside(["--once"] + words)
                # A directory named and refused: 1, as for any other refusal.
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen",
                              result.stdout.decode("utf-8"))
                self.assertTrue(os.path.exists(self.canary))
        result = self.run_inside(["--once", "0", "/work/to-root"])
        self.assertEqual(result.returncode, 1)
        self.assertIn("Wurzel des Dateisystems", result.stderr.decode("utf-8"))

    def test_a_directory_exchanged_with_a_link_to_the_root_never_purges_it(self):
        work = os.path.join(self.root, "work")
        scratch = os.path.join(work, "scratch")
        link = os.path.join(work, "link")
        os.makedirs(scratch)
        os.symlink("/", link)
        libc = ctypes.CDLL(None, use_errno=True)
        stop = threading.Event()
        exchanges = [0]

        def exchange():
            while not stop.is_set():
                if libc.renameat2(AT_FDCWD, scratch.encode(), AT_FDCWD, link.encode(),
                                  RENAME_EXCHANGE) == 0:
                    exchanges[0] += 1

        thread = threading.Thread(target=exchange)
        thread.start()
        codes = {}
        try:
            for run in range(300):
                result = self.run_inside(["--once", "0", "/work/scratch"])
                codes[result.returncode] = codes.get(result.returncode, 0) + 1
                self.assertTrue(os.path.exists(self.canary), "run %d purged /" % run)
                if result.returncode == 1:
                    self.assertIn("Wurzel des Dateisystems", result.stderr.decode("utf-8"))
        finally:
            stop.set()
            thread.join()
        self.assertEqual(set(codes) - {0, 1}, set(), codes)
        self.assertGreater(exchanges[0], 0)
        self.assertGreater(codes.get(1, 0), 0, "the link to / was met at least once")
        self.assertTrue(os.path.exists(self.canary))


UNSHARE = shutil.which("unshare") or shutil.which("unshare", path="/usr/bin:/usr/sbin:/bin")

# In a mount namespace of its own, /run and /dev/shm get a tmpfs each with
# old files planted: a run that purged them could only reach those.
RUNTIME_SCRIPT = r"""
set -e
mount -t tmpfs fegaus-run /run
mkdir /run/lock /run/user
touch -d 2000-01-01 /run/old-pid /run/lock/old-lock
mount -t tmpfs fegaus-shm /dev/shm
touch -d 2000-01-01 /dev/shm/old-segment
set +e
for directory in /run /run/lock /var/run /var/lock /dev/shm /run/user/../lock; do
    [ -d "$directory" ] || continue
    "$0" --once 30 "$directory" > /dev/null 2> "$1/errors"
    echo "$directory $? $(cat "$1/errors")"
done
ls /run/old-pid /run/lock/old-lock /dev/shm/old-segment
"""


@unittest.skipUnless(os.geteuid() == 0 and UNSHARE, "needs root and unshare")
class RuntimeDirectoryTest(unittest.TestCase):
    """Everything in /run and /dev/shm is old on a system that has run for
    longer than the age limit, and live."""

    def test_runtime_directories_are_refused_and_nothing_is_deleted(self):
        scratch = tempfile.mkdtemp(prefix="fegaus-e2e-")
        self.addCleanup(shutil.rmtree, scratch, True)
        result = subprocess.run([UNSHARE, "-m", "--propagation", "private", "sh", "-c",
                                 RUNTIME_SCRIPT, harness.binary(), scratch],
                                capture_output=True, text=True, timeout=60)
        lines = result.stdout.splitlines()
        if not lines:
            self.skipTest("no private mount namespace here: " + result.stderr.strip())
        runs = [line for line in lines if " " in line]
        self.assertGreaterEqual(len(runs), 4, result.stdout + result.stderr)
        for line in runs:
            directory, code, message = line.split(" ", 2)
            with self.subTest(directory=directory):
                self.assertEqual(code, "1", line)
                self.assertIn("gehört zum Laufzeitzustand des Systems", message)
        self.assertEqual([line for line in lines if " " not in line],
                         ["/dev/shm/old-segment", "/run/lock/old-lock", "/run/old-pid"],
                         result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
