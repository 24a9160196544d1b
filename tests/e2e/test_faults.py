"""What a pass meets in a directory that others share: a file system below
the root that never answers, one whose listing fails part way, a directory
that another program locks and that the pass cannot open for want of
descriptors. Nothing live is deleted, every failure has its line, and the
pass ends with the documented exit code."""

import fcntl
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import termios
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
    `mode` ("stuck", "eio" or "many"). Needs root and /dev/fuse: the test is skipped
    without them (a package build runs the tests as nobody)."""

    def __init__(self, mode, path, log=None):
        self.mode = mode
        self.path = path
        self.log = log  # where the file system's own output goes
        self.process = None

    def __enter__(self):
        program = os.environ.get("FEGAUS_TEST_FS")
        if not program:
            raise unittest.SkipTest("the test file system was not built (libfuse3-dev)")
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("a FUSE mount needs root and /dev/fuse")
        self.process = subprocess.Popen([program, self.mode, self.path],
                                        stdout=self.log or subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)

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

    def test_a_young_entry_is_looked_at_once_on_a_file_system_that_keeps_attributes(self):
        # A look that does not sync may give attributes kept from before,
        # which only ever show an entry older than it is: an old one is
        # looked at once more, synced, and a young one needs no second look.
        with tempfile.TemporaryFile(mode="w+") as log:
            with FaultyMount("young", self.mount_point, log):
                directory = os.path.join(self.mount_point, "d")
                code, out, err = run(["--once", "30", directory])
                self.assertEqual(code, 0, out + err)
                for i in range(50):
                    self.assertIn("%s/o%03d  \n" % (directory, i), out)
                    self.assertNotIn("/y%03d" % i, out)
            log.seek(0)
            looks = {}
            for line in log:
                path = line.rstrip("\n").removeprefix("look ")
                looks[path] = looks.get(path, 0) + 1
        for i in range(50):
            self.assertEqual(looks.get("/d/y%03d" % i), 1, "/d/y%03d" % i)
            self.assertGreaterEqual(looks.get("/d/o%03d" % i, 0), 2, "/d/o%03d" % i)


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


F_SETPIPE_SZ = 1031


def tasks_when_held(args, directory):
    """The threads of `fegaus --once ARGS 30 DIRECTORY` while its pass is held
    by an output that nobody reads: once its first entry's line came, polled
    until every thread waits, so that all threads of the pass are there and
    no more come. The pass must have more lines than the program holds. The
    program is killed then."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    program = subprocess.Popen(harness.program_command(["--once", *args, "30", directory]),
                               env=harness.program_environment(), stdin=subprocess.DEVNULL,
                               stdout=write_end, stderr=subprocess.DEVNULL)
    os.close(write_end)
    os.set_blocking(read_end, False)
    tasks = "/proc/%d/task" % program.pid
    output = bytearray()

    def first_line():
        try:
            output.extend(os.read(read_end, 65536))
        except BlockingIOError:
            pass
        return b"/f0" in output

    def held():
        states = []
        for task in os.listdir(tasks):
            with open(os.path.join(tasks, task, "stat")) as stat:
                states.append(stat.read().rsplit(")", 1)[1].split()[0])
        return len(states) if all(state in "SD" for state in states) else None

    try:
        harness.poll(first_line, what="the first line of the pass")
        return harness.poll(held, what="the pass to be held by its output")
    finally:
        program.kill()
        program.wait()
        os.close(read_end)


class AutoJobsTest(unittest.TestCase):
    """--jobs auto: one thread per processor where the kernel answers, 64
    where each request waits for a daemon."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-jobs-")
        self.mount_point = os.path.join(self.root, "mnt")
        os.mkdir(self.mount_point)

    def tearDown(self):
        if not mounted(self.mount_point):
            shutil.rmtree(self.root, ignore_errors=True)

    def test_threads_of_a_pass_follow_its_file_system(self):
        local = os.path.join(self.root, "local")
        os.mkdir(local)
        for i in range(20000):
            path = os.path.join(local, "f%05d" % i)
            with open(path, "w"):
                pass
            os.utime(path, (OLD, OLD))
        cases = [([], local, 1), (["--jobs", "auto"], local, os.cpu_count()),
                 (["--jobs=auto"], local, os.cpu_count())]
        for args, directory, threads in cases:
            with self.subTest(args=args, directory=directory):
                self.assertEqual(tasks_when_held(args, directory), threads)
        with FaultyMount("many", self.mount_point):
            directory = os.path.join(self.mount_point, "d")
            for args, threads in (([], 1), (["--jobs", "3"], 3)):
                with self.subTest(args=args, directory=directory):
                    self.assertEqual(tasks_when_held(args, directory), threads)
            # 64, where the descriptors allow them: at most one thread per 16
            # of those left beyond the open ones and 16 kept free.
            threads = tasks_when_held(["--jobs", "auto"], directory)
            limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            if limit == resource.RLIM_INFINITY or limit >= 64 * 16 + 64 + 16:
                self.assertEqual(threads, 64)
            else:
                self.assertLessEqual(threads, (limit - 16 - 3) // 16)
                self.assertGreaterEqual(threads, (limit - 16 - 64) // 16)
