"""What a pass meets in a directory that others share: a file system below
the root that never answers, one whose listing fails part way, a directory
that another program locks and that the pass cannot open for want of
descriptors. Nothing live is deleted, every failure has its line, and the
pass ends with the documented exit code."""

import fcntl
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness

OLD = time.mktime(time.strptime("2020-01-10 12:00:00", "%Y-%m-%d %H:%M:%S"))


def mounted(path):
    """Whether `path` is a mount point, read from the mount table: looking at
    the path itself would ask the file system mounted there."""
    with open("/proc/self/mountinfo", "rb") as table:
        for line in table:
            point = line.split()[4].decode()
            for escaped, character in (("\\040", " "), ("\\011", "\t"), ("\\012", "\n"),
                                       ("\\134", "\\")):
                point = point.replace(escaped, character)
            if point == path:
                return True
    return False


class FaultyMount:
    """The test file system (tests/fuse/faulty_fs.cc) mounted at `path` in
    `mode` ("stuck" or "eio"). Needs root and /dev/fuse: the test is skipped
    without them (a package build runs the tests as nobody)."""

    def __init__(self, mode, path):
        self.mode = mode
        self.path = path
        self.process = None

    def __enter__(self):
        program = os.environ.get("FEGAUS_TEST_FS")
        if not program:
            raise unittest.SkipTest("the test file system was not built (libfuse3-dev)")
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("a FUSE mount needs root and /dev/fuse")
        self.process = subprocess.Popen([program, self.mode, self.path],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def up():
            if self.process.poll() is not None:
                raise unittest.SkipTest("FUSE mount failed: %s" %
                                        self.process.stderr.read().decode(errors="replace"))
            return mounted(self.path)

        harness.poll(up, what="the test file system to be mounted")
        return self

    def __exit__(self, *exc):
        # A dead daemon fails every request still waiting for it.
        self.process.kill()
        self.process.wait()
        self.process.stderr.close()
        subprocess.run(["umount", "-l", self.path], capture_output=True)
        harness.poll(lambda: not mounted(self.path), what="the test file system to go")


def run(args, timeout=harness.DEFAULT_TIMEOUT, prefix=()):
    completed = subprocess.run(list(prefix) + harness.program_command(args),
                               env=harness.program_environment(), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=timeout)
    return completed.returncode, completed.stdout.decode("utf-8"), completed.stderr.decode()


class FileSystemTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-faults-")
        self.mount_point = os.path.join(self.root, "mnt")
        os.mkdir(self.mount_point)

    def tearDown(self):
        if not mounted(self.mount_point):
            shutil.rmtree(self.root, ignore_errors=True)

    def test_a_file_system_that_never_answers_holds_up_no_pass(self):
        old = os.path.join(self.root, "alte-datei.txt")
        with open(old, "w"):
            pass
        os.utime(old, (OLD, OLD))
        with FaultyMount("stuck", self.mount_point) as mount:
            program = subprocess.Popen(harness.program_command(["--once", "30", self.root]),
                                       env=harness.program_environment(),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
            try:
                out, err = program.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                # A process waiting for a FUSE answer cannot even be killed
                # until its daemon is gone.
                mount.process.kill()
                program.kill()
                program.communicate()
                self.fail("the pass waited on the file system mounted below its root")
            code, out, err = program.returncode, out.decode("utf-8"), err.decode()
            self.assertEqual(code, 0, out + err)
            self.assertIn(old + "  \n", out)
            self.assertFalse(os.path.lexists(old))
            self.assertTrue(mounted(self.mount_point))

    def test_a_listing_that_fails_part_way_is_a_failure_with_its_lines(self):
        with FaultyMount("eio", self.mount_point):
            directory = os.path.join(self.mount_point, "d")
            for dry in ([], ["--dry-run"]):
                with self.subTest(dry_run=bool(dry)):
                    code, out, err = run(["--once", *dry, "30", directory])
                    self.assertEqual(code, 3, out + err)
                    lines = out.split("\n")
                    self.assertIn(directory + "/bad  (nicht gelesen: Input/output error)", lines)
                    self.assertIn(directory + "/  (nicht ganz gelesen: Input/output error)",
                                  lines)
                    self.assertRegex(out, r", [1-9]\d* Fehler\n")
                    self.assertNotIn("; 0 Fehler", out)

    def test_an_excluded_entry_that_cannot_be_looked_at_has_no_line(self):
        with FaultyMount("eio", self.mount_point):
            directory = os.path.join(self.mount_point, "d")
            for dry in ([], ["--dry-run"]):
                with self.subTest(dry_run=bool(dry)):
                    code, out, err = run(["--once", *dry, "--exclude", "bad", "30", directory])
                    self.assertEqual(code, 3, out + err)
                    self.assertNotIn("/bad", out)
                    self.assertIn(directory + "/  (nicht ganz gelesen: Input/output error)",
                                  out.split("\n"))
                    self.assertRegex(out, r", 1 Fehler\n")


class LockedDirectoryWithoutDescriptorsTest(unittest.TestCase):
    """A locked directory that the pass cannot open, here for want of
    descriptors, is neither entered nor removed: whether it is locked cannot
    be told."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-faults-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_locked_directory_that_cannot_be_opened_stays(self):
        chain = os.path.join(self.root, "a", "b", "c")
        held = os.path.join(chain, "held")
        os.makedirs(held)
        holder = subprocess.Popen(["flock", "-x", held, "sleep", "120"], start_new_session=True)

        def locked():
            fd = os.open(held, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                fcntl.flock(fd, fcntl.LOCK_UN)
                return False
            except BlockingIOError:
                return True
            finally:
                os.close(fd)

        try:
            harness.poll(locked, what="flock to hold the directory")
            not_opened = 0
            # However few descriptors are left, at whichever depth the pass
            # runs out of them.
            for limit in range(6, 14):
                for dry in (["--dry-run"], []):
                    with self.subTest(limit=limit, dry_run=bool(dry)):
                        directory = held
                        while directory != self.root:
                            os.utime(directory, (OLD, OLD))
                            directory = os.path.dirname(directory)
                        code, out, err = run(["--once", *dry, "30", self.root],
                                             prefix=["prlimit", "--nofile=%d:%d" % (limit, limit)])
                        self.assertIn(code, (0, 1, 3), out + err)
                        self.assertTrue(os.path.isdir(held), out + err)
                        if "(nicht geöffnet: " in out:
                            self.assertEqual(code, 3, out + err)
                        if held + "     (Unterverzeichnis)\nVerzeichnis kann noch nicht gelöscht " \
                                  "werden (nicht geöffnet: Too many open files)" in out:
                            not_opened += 1
            self.assertGreater(not_opened, 0, "no limit left the locked directory unopened")
        finally:
            os.killpg(holder.pid, signal.SIGKILL)
            holder.wait()


if __name__ == "__main__":
    unittest.main()
