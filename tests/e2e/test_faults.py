"""What a pass meets in a directory that others share: a file system below
the root that never answers, one whose listing fails part way, a directory
that another program locks and that the pass cannot open for want of
descriptors. Nothing live is deleted, every failure has its line, and the
pass ends with the documented exit code."""

import fcntl
import os
import re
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


def wait_for_mount(process, path, what):
    """Waits until the FUSE daemon `process` has mounted its file system at
    `path`; skips the test when it ended instead."""

    def up():
        if process.poll() is not None:
            raise unittest.SkipTest("FUSE mount failed: %s" %
                                    process.stderr.read().decode(errors="replace"))
        return mounted(path)

    harness.poll(up, what=what + " to be mounted")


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
        wait_for_mount(self.process, self.path, "the test file system")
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


class SlowMount:
    """The benchmark's slow passthrough (bench/latency_fs.c) of `backing`
    mounted at `path`: every look at an entry and every deletion is a
    request, answered after `delay`. Needs root and /dev/fuse."""

    def __init__(self, backing, path, delay="100us", stats=None):
        self.backing = backing
        self.path = path
        self.delay = delay
        self.stats = stats  # a file that gets the requests served, once unmounted
        self.process = None

    def __enter__(self):
        program = os.environ.get("FEGAUS_SLOW_FS")
        if not program:
            raise unittest.SkipTest("the slow test file system was not built (libfuse3-dev)")
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("a FUSE mount needs root and /dev/fuse")
        command = [program, self.backing, self.path, "--delay", self.delay]
        if self.stats:
            command += ["--stats", self.stats]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for_mount(self.process, self.path, "the slow file system")
        return self

    def __exit__(self, *exc):
        subprocess.run(["umount", self.path], capture_output=True)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            subprocess.run(["umount", "-l", self.path], capture_output=True)
        self.process.stderr.close()
        harness.poll(lambda: not mounted(self.path), what="the slow file system to go")


def make_wide_tree(top):
    """A directory of 2 500 entries (old and young files, read-only and
    hidden ones, links, old subdirectories with young and old contents, a
    young one) beside a chain of 40 old directories; times are set deepest
    first."""
    now = time.time()
    times = []
    big = os.path.join(top, "big")
    os.makedirs(big)
    for i in range(2500):
        path = os.path.join(big, ("." if i % 13 == 0 else "") + "f%04d" % i)
        if i % 50 == 0:
            os.mkdir(path)
            for j in range(3):
                inner = os.path.join(path, "g%d" % j)
                with open(inner, "w") as f:
                    f.write("x" * j)
                times.append((inner, OLD if (i + j) % 2 else now))
            times.append((path, now if i % 200 == 0 else OLD))
        elif i % 17 == 0:
            os.symlink("/etc/passwd", path)
            times.append((path, OLD))
        else:
            with open(path, "w") as f:
                f.write("x" * (i % 7))
            if i % 11 == 0:
                os.chmod(path, 0o444)
            times.append((path, now if i % 3 == 0 else OLD))
    level = os.path.join(top, "chain")
    chain = []
    for depth in range(40):
        os.mkdir(level)
        chain.append(level)
        with open(os.path.join(level, "old"), "w"):
            pass
        times.append((os.path.join(level, "old"), OLD))
        level = os.path.join(level, "d")
    for path, when in times:
        os.utime(path, (when, when), follow_symlinks=False)
    for path in reversed(chain):
        os.utime(path, (OLD, OLD))
    os.utime(big, (OLD, OLD))


def left_below(top):
    return sorted(os.path.relpath(os.path.join(where, name), top)
                  for where, dirs, files in os.walk(top) for name in dirs + files)


class SlowFileSystemTest(unittest.TestCase):
    """Where every look at an entry is a request, threads that come free look
    ahead at the entries of a large directory while one thread deletes them
    in listing order: the lines, their order, the counts and what is left
    are those of a pass on one thread."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-slow-")
        self.backing = os.path.join(self.root, "back")
        self.mount_point = os.path.join(self.root, "mnt")
        os.mkdir(self.mount_point)

    def tearDown(self):
        if not mounted(self.mount_point):
            shutil.rmtree(self.root, ignore_errors=True)

    def pass_over_a_fresh_tree(self, args):
        shutil.rmtree(self.backing, ignore_errors=True)
        make_wide_tree(os.path.join(self.backing, "tree"))
        with SlowMount(self.backing, self.mount_point):
            code, out, err = run(["--once", *args, "30", os.path.join(self.mount_point, "tree")])
        # The minute of the pass's end aside.
        out = "\n".join(line for line in out.split("\n")
                         if not re.search(r" um \d\d:\d\d", line))
        return code, out, err, left_below(self.backing)

    def test_threads_that_look_ahead_leave_what_one_thread_leaves(self):
        code, one, err, left_by_one = self.pass_over_a_fresh_tree(["--jobs", "1"])
        self.assertEqual(code, 0, one + err)
        self.assertIn("/big/f0001  \n", one)
        # A young entry in an old subdirectory stays, and so does the subdirectory.
        self.assertTrue("tree/big/f0050/g0" in left_by_one)
        for args in (["--jobs", "8"], ["--jobs", "3", "--quiet"], ["--jobs", "8", "--dry-run"]):
            with self.subTest(args=args):
                code, out, err, left = self.pass_over_a_fresh_tree(args)
                self.assertEqual(code, 0, out + err)
                if "--quiet" in args or "--dry-run" in args:
                    _, expected, _, _ = self.pass_over_a_fresh_tree(
                        ["--jobs", "1"] + [a for a in args if a.startswith("--") and
                                           a != "--jobs"])
                else:
                    expected = one
                self.assertEqual(out, expected)
                if "--dry-run" not in args:
                    self.assertEqual(left, left_by_one)

    def test_a_pass_ended_inside_a_large_directory_shows_every_deletion(self):
        shutil.rmtree(self.backing, ignore_errors=True)
        make_wide_tree(os.path.join(self.backing, "tree"))
        before = set(left_below(self.backing))
        with SlowMount(self.backing, self.mount_point, delay="1ms"):
            with tempfile.TemporaryFile() as log:
                program = subprocess.Popen(
                    harness.program_command(["--once", "--jobs", "8", "30",
                                             os.path.join(self.mount_point, "tree")]),
                    env=harness.program_environment(), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=subprocess.PIPE)

                def some_gone():
                    return len(before - set(left_below(self.backing))) >= 200

                harness.poll(some_gone, what="the pass to delete in the large directory")
                program.send_signal(signal.SIGTERM)
                _, err = program.communicate(timeout=120)
                log.seek(0)
                out = log.read().decode("utf-8")
        self.assertEqual(program.returncode, -signal.SIGTERM, err.decode())
        gone = before - set(left_below(self.backing))
        self.assertLess(len(gone), 1500, "the pass was to end part way")
        shown = set()
        said_deleted = set()  # lines that say nothing after the path
        for line in out.split("\n"):
            at = line.find(self.mount_point + "/")
            if at >= 0:
                path, _, said = line[at + len(self.mount_point) + 1:].partition("  ")
                shown.add(path.rstrip("/"))
                if not said.strip() and "*" not in path:
                    said_deleted.add(path)
        self.assertEqual(gone - shown, set(), err.decode())
        self.assertEqual(said_deleted - gone, set())
