"""fegaus-mpi through mpirun on this machine: on 1, 2 and 4 ranks the record
and what is left on disk are those of `fegaus --once --jobs 1`; ranks that
see different roots refuse before anything is deleted; SIGTERM to the
ranks and SIGUSR1 to mpirun lose no line; a rank that dies is reported; links
swapped in during the pass are not followed."""

import fcntl
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
import test_faults

OLD = time.mktime((2020, 1, 1, 12, 0, 0, 0, 0, -1))
DAYS = "10"


def mpi_binary():
    return os.environ.get("FEGAUS_MPI_BINARY", "")


def mpirun_command(ranks):
    # mpirun refuses root unless told twice; more ranks than processors
    # need --oversubscribe.
    return ["mpirun", "--oversubscribe", "-np", str(ranks)]


def mpi_environment():
    # MPI's libraries leave memory to the end of the process, which a
    # build with AddressSanitizer would report on standard error.
    asan = os.environ.get("ASAN_OPTIONS", "")
    return harness.program_environment(
        {"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
         # The ranks of one machine talk through shared memory only.
         "OMPI_MCA_btl": "self,vader", "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
         "ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"})


def make_file(path, when=OLD):
    with open(path, "w") as f:
        f.write("x")
    os.utime(path, (when, when))


def make_directory(path, when=OLD):
    os.mkdir(path)
    return path


def date_directories(root):
    """Every directory below `root` gets the old date, innermost first."""
    for directory, _, _ in sorted(os.walk(root), key=lambda entry: -entry[0].count("/")):
        if directory != root:
            os.utime(directory, (OLD, OLD))


def build_tree(root, flat=3000, depth=300, branch_files=300):
    """A tree with work for several ranks: old subdirectories with files, a
    young file in one (which so stays), excluded names, a locked directory
    (its path returned, for the caller to lock), a subtree of many lines, a
    huge flat directory and a deep chain."""
    for i in range(6):
        sub = make_directory(os.path.join(root, "sub%d" % i))
        for j in range(20):
            make_file(os.path.join(sub, "f%02d" % j))
        inner = make_directory(os.path.join(sub, "inner"))
        for j in range(10):
            make_file(os.path.join(inner, "g%02d" % j))
    make_file(os.path.join(root, "sub2", "inner", "young"), when=time.time())
    make_file(os.path.join(root, "sub3", "keep.me"))
    make_directory(os.path.join(root, "sub4", "keep.dir"))
    make_file(os.path.join(root, "sub4", "keep.dir", "in"))
    locked = make_directory(os.path.join(root, "locked"))
    make_file(os.path.join(locked, "held"))
    # A subtree whose lines are far more than a rank sends at once, spread
    # over subdirectories that the rank that takes it lends on in turn.
    branch = make_directory(os.path.join(root, "branch"))
    for i in range(8):
        twig = make_directory(os.path.join(branch, "b%d" % i))
        for j in range(branch_files):
            make_file(os.path.join(twig, "t%04d" % j))
    wide = make_directory(os.path.join(root, "wide"))
    for i in range(flat):
        make_file(os.path.join(wide, "w%05d" % i))
    path = os.path.join(root, "deep")
    os.mkdir(path)
    for i in range(depth):
        make_file(os.path.join(path, "d"))
        path = os.path.join(path, "n")
        os.mkdir(path)
    make_file(os.path.join(root, "top-file"))
    date_directories(root)
    return locked


def left_on_disk(root):
    left = []
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            left.append(os.path.relpath(os.path.join(directory, name), root))
    return sorted(left)


def comparable(record):
    """The record without the minute of the report, which may differ."""
    return re.sub(rb" um \d\d:\d\d", b" um --:--", record)


class LockedTree:
    """A tree built at `root`, with its locked directory held (flock) for as
    long as the context lasts."""

    def __init__(self, root, **sizes):
        self.root = root
        os.mkdir(root)
        locked = build_tree(root, **sizes)
        self.fd = os.open(locked, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
        shutil.rmtree(self.root, ignore_errors=True)


@unittest.skipUnless(mpi_binary(), "fegaus-mpi was not built (no MPI found by CMake)")
@unittest.skipUnless(shutil.which("mpirun"), "mpirun is missing (Debian: openmpi-bin)")
class MpiPassTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="fegaus-mpi-")
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.root = os.path.join(self.scratch, "root")

    def run_mpi(self, ranks, args, timeout=120):
        command = mpirun_command(ranks) + [mpi_binary()] + list(args)
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                              env=mpi_environment(), timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def run_plain(self, args):
        done = subprocess.run([harness.binary(), "--once"] + list(args),
                              stdin=subprocess.DEVNULL, capture_output=True,
                              env=harness.program_environment(), timeout=120)
        return done.returncode, done.stdout, done.stderr

    def make_eight_directories(self):
        """The root with 8 old directories of 2 500 old files each; the
        files' paths."""
        os.mkdir(self.root)
        files = []
        for d in range(8):
            directory = os.path.join(self.root, "d%d" % d)
            os.mkdir(directory)
            for i in range(2500):
                files.append(os.path.join(directory, "f%04d" % i))
                make_file(files[-1])
        date_directories(self.root)
        return files

    def test_record_and_leftovers_equal_one_thread(self):
        cases = [
            # ranks, threads, further options
            (1, 1, []),
            (2, 1, []),
            (2, 2, ["--quiet", "--exclude", "keep.*"]),
            (4, 1, []),
            (4, 2, []),
            (4, 2, ["--dry-run"]),
        ]
        expected = {}
        for ranks, jobs, options in cases:
            with self.subTest(ranks=ranks, jobs=jobs, options=options):
                key = tuple(options)
                if key not in expected:
                    with LockedTree(self.root):
                        code, out, err = self.run_plain(["--jobs", "1"] + options +
                                                        [DAYS, self.root])
                        expected[key] = (code, comparable(out), left_on_disk(self.root))
                with LockedTree(self.root):
                    code, out, err = self.run_mpi(ranks, ["--jobs", str(jobs)] + options +
                                                  [DAYS, self.root])
                    self.assertEqual(b"", err)
                    want_code, want_out, want_left = expected[key]
                    self.assertEqual(want_out.decode(), comparable(out).decode())
                    self.assertEqual(want_code, code)
                    self.assertEqual(want_left, left_on_disk(self.root))
        # The tree keeps what it should: the locked directory, the young
        # file and those it holds, and (dry run) everything.
        self.assertIn("locked/held", expected[()][2])
        self.assertIn("sub2/inner/young", expected[()][2])
        self.assertNotIn("wide", expected[()][2])

    def test_words_that_fegaus_mpi_does_not_take_are_refused(self):
        os.mkdir(self.root)
        old = os.path.join(self.root, "old")
        make_file(old)
        cases = [
            (["--once", DAYS, self.root], 'unbekannte Option "--once"'),
            (["--enter-hidden", DAYS, self.root], 'unbekannte Option "--enter-hidden"'),
            ([DAYS], "TAGE und VERZEICHNIS fehlen"),
            (["--jobs", "x", DAYS, self.root], "--jobs braucht"),
        ]
        for args, refusal in cases:
            with self.subTest(args=args):
                code, out, err = self.run_mpi(2, args)
                self.assertEqual(2, code)
                self.assertEqual(b"", out)
                # Once, from rank 0, with the short usage.
                self.assertEqual(1, err.decode().count("fegaus-mpi: " + refusal))
                self.assertIn("Aufruf: mpirun", err.decode())
        self.assertTrue(os.path.exists(old))
        code, out, err = self.run_mpi(2, ["--help"])
        self.assertEqual(0, code)
        self.assertEqual(1, out.decode().count("Aufruf: mpirun"))

    def test_ranks_that_see_another_root_refuse_before_deleting(self):
        # Every rank names "scratch" below a directory of its own: the same
        # word, and (but in the last case) another directory or none.
        cases = [
            ("another directory", lambda rank1: os.mkdir(os.path.join(rank1, "scratch")), 1),
            ("none", lambda rank1: None, 1),
            ("a link to the same", lambda rank1: os.symlink(
                os.path.join(self.scratch, "rank0", "scratch"),
                os.path.join(rank1, "scratch")), 0),
        ]
        for what, make_rank1, code in cases:
            with self.subTest(what):
                for rank in ("rank0", "rank1"):
                    shutil.rmtree(os.path.join(self.scratch, rank), ignore_errors=True)
                    os.mkdir(os.path.join(self.scratch, rank))
                os.mkdir(os.path.join(self.scratch, "rank0", "scratch"))
                old = os.path.join(self.scratch, "rank0", "scratch", "old")
                make_file(old)
                make_rank1(os.path.join(self.scratch, "rank1"))
                command = mpirun_command(2) + [
                    "sh", "-c", 'cd "$0/rank$OMPI_COMM_WORLD_RANK" && exec "$1" 10 scratch',
                    self.scratch, mpi_binary()]
                done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                      env=mpi_environment(), timeout=120)
                self.assertEqual(code, done.returncode, done.stderr)
                if code != 0:
                    self.assertIn("fegaus-mpi: Rang 1 sieht als Verzeichnis scratch",
                                  done.stderr.decode())
                    self.assertIn("es wird nichts gelöscht", done.stderr.decode())
                    self.assertEqual(b"", done.stdout)
                    self.assertTrue(os.path.exists(old))
                else:
                    self.assertFalse(os.path.exists(old))

    def test_ranks_on_mounts_of_their_own_work_together(self):
        # As on machines that share a file system, each rank reaches the
        # tree through a mount of its own, whose device number differs
        # from the others': the root is the same all the same, and so is
        # a directory lent from one rank to the other.
        backing = os.path.join(self.scratch, "backing")
        mounts = [os.path.join(self.scratch, "mount%d" % rank) for rank in range(2)]
        for path in [backing] + mounts:
            os.mkdir(path)
        with test_faults.SlowMount(backing, mounts[0], delay="0us"), \
                test_faults.SlowMount(backing, mounts[1], delay="0us"):
            self.assertNotEqual(os.stat(mounts[0]).st_dev, os.stat(mounts[1]).st_dev)
            build_tree(backing, flat=300, depth=20, branch_files=30)
            code, out, err = self.run_plain(["--jobs", "1", DAYS, mounts[0]])
            want = (code, comparable(out), left_on_disk(backing))
            # The mounts hold the backing directory itself: only its
            # contents are made anew.
            for name in os.listdir(backing):
                shutil.rmtree(os.path.join(backing, name), ignore_errors=True)
                if os.path.lexists(os.path.join(backing, name)):
                    os.unlink(os.path.join(backing, name))
            build_tree(backing, flat=300, depth=20, branch_files=30)
            command = mpirun_command(1) + [mpi_binary(), DAYS, mounts[0], ":", "-np", "1",
                                           mpi_binary(), DAYS, mounts[1]]
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  env=mpi_environment(), timeout=120)
            self.assertEqual(b"", done.stderr)
            self.assertEqual(want[1].decode(), comparable(done.stdout).decode())
            self.assertEqual(want[0], done.returncode)
            self.assertEqual(want[2], left_on_disk(backing))

    def test_huge_flat_directories_are_shared_in_batches(self):
        # The root and a subdirectory hold many files each, and nothing
        # else to share: rank 1 gets batches of their names. Each rank
        # reaches the tree through a slow mount of its own, whose requests
        # are counted. The record, what is left, and the times put back on
        # the directories that stay are those of one thread.
        backing = os.path.join(self.scratch, "backing")
        mounts = [os.path.join(self.scratch, "mount%d" % rank) for rank in range(2)]
        stats = [os.path.join(self.scratch, "stats%d" % rank) for rank in range(2)]
        for path in [backing] + mounts:
            os.mkdir(path)

        def build():
            for name in os.listdir(backing):
                path = os.path.join(backing, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
            os.mkdir(os.path.join(backing, "lost+found"))
            wide = make_directory(os.path.join(backing, "wide"))
            for i in range(1200):
                make_file(os.path.join(backing, "r%04d" % i))
                make_file(os.path.join(wide, "w%04d" % i))
            # What stays, among the names a batch may take.
            make_file(os.path.join(backing, "r0900-young"), when=time.time())
            make_file(os.path.join(wide, "w0900-young"), when=time.time())
            inner = make_directory(os.path.join(wide, "w0901-dir"))
            make_file(os.path.join(inner, "in"))
            date_directories(backing)
            os.utime(backing, (OLD, OLD))

        def state():
            times = {name: os.stat(os.path.join(backing, name)).st_mtime_ns
                     for name in ["", "wide", "lost+found"]}
            return left_on_disk(backing), times

        with test_faults.SlowMount(backing, mounts[0], delay="300us"):
            build()
            code, out, err = self.run_plain(["--jobs", "1", DAYS, mounts[0]])
            want = (code, comparable(out).decode(), state())
        self.assertEqual(["lost+found", "r0900-young", "wide", "wide/w0900-young"], want[2][0])
        build()
        with test_faults.SlowMount(backing, mounts[0], delay="300us", stats=stats[0]), \
                test_faults.SlowMount(backing, mounts[1], delay="300us", stats=stats[1]):
            command = mpirun_command(1) + [mpi_binary(), DAYS, mounts[0], ":", "-np", "1",
                                           mpi_binary(), DAYS, mounts[1]]
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                  env=mpi_environment(), timeout=300)
            self.assertEqual(b"", done.stderr)
            self.assertEqual(want[1], comparable(done.stdout).decode())
            self.assertEqual(want[0], done.returncode)
            self.assertEqual(want[2], state())
        with open(stats[1]) as f:
            unlinks = re.search(r"requests_unlink (\d+)", f.read())
        self.assertIsNotNone(unlinks)
        self.assertGreater(int(unlinks.group(1)), 100)

    def test_links_swapped_in_during_the_pass_are_not_followed(self):
        # As a local user may do while the ranks run as root: directories
        # of the tree, some already lent to another rank, are moved aside
        # and a link to a directory of old files outside the tree is put in
        # their place. Nothing outside is deleted, and every file deleted
        # in the tree has its line (shown under the name its directory had
        # when the pass entered it), and no other file has one.
        os.mkdir(self.root)
        victim = os.path.join(self.scratch, "victim")
        os.mkdir(victim)
        for i in range(200):
            make_file(os.path.join(victim, "v%03d" % i))
        os.utime(victim, (OLD, OLD))
        names = []
        for d in range(16):
            directory = os.path.join(self.root, "d%02d" % d)
            os.mkdir(directory)
            for i in range(1500):
                names.append("d%02d/f%04d" % (d, i))
                make_file(os.path.join(self.root, names[-1]))
        date_directories(self.root)
        out_path = os.path.join(self.scratch, "stdout")
        swapped = []
        with open(out_path, "wb") as out, open(os.devnull, "wb") as err:
            mpirun = subprocess.Popen(mpirun_command(4) + [mpi_binary(), DAYS, self.root],
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                      env=mpi_environment())
            try:
                def read_out():
                    with open(out_path, "rb") as f:
                        return f.read()
                harness.poll(lambda: read_out().count(b"/d") >= 50, what="50 lines")
                for d in reversed(range(16)):
                    directory = os.path.join(self.root, "d%02d" % d)
                    try:
                        os.rename(directory, directory + ".moved")
                    except FileNotFoundError:
                        continue  # emptied and removed already
                    os.symlink(victim, directory)
                    swapped.append("d%02d" % d)
                mpirun.wait(timeout=120)
            finally:
                if mpirun.poll() is None:
                    mpirun.kill()
                    mpirun.wait()
        self.assertEqual(sorted("v%03d" % i for i in range(200)), sorted(os.listdir(victim)))
        record = read_out().decode()
        self.assertNotIn(victim, record)

        def where(name):
            directory, file_name = name.split("/")
            if directory in swapped:
                directory += ".moved"
            return os.path.join(self.root, directory, file_name)
        gone = set(name for name in names if not os.path.lexists(where(name)))
        self.assertGreater(len(gone), 0)
        self.assertNotEqual([], swapped)
        prefix = re.escape(self.root + "/")
        shown = set(re.findall(prefix + r"(d\d\d/f\d{4})  \n", record))
        self.assertEqual(sorted(gone), sorted(shown))

    def test_an_ending_signal_loses_no_line(self):
        # mpirun itself, given SIGTERM, stops forwarding the ranks' output
        # and kills them a second later. A batch system ends the ranks
        # themselves; mpirun forwards SIGUSR1 to every rank.
        cases = [
            # what, whom, signal, exit code of mpirun
            ("SIGTERM to every rank", "ranks", signal.SIGTERM, None),
            ("SIGUSR1 to mpirun", "mpirun", signal.SIGUSR1, 128 + signal.SIGUSR1),
        ]
        for what, whom, number, code in cases:
            with self.subTest(what):
                shutil.rmtree(self.root, ignore_errors=True)
                self.check_signal_loses_no_line(whom, number, code)

    def check_signal_loses_no_line(self, whom, number, code):
        files = self.make_eight_directories()
        out_path = os.path.join(self.scratch, "stdout")
        with open(out_path, "wb") as out, open(os.devnull, "wb") as err:
            mpirun = subprocess.Popen(mpirun_command(4) + [mpi_binary(), DAYS, self.root],
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                      env=mpi_environment())
            try:
                def read_out():
                    with open(out_path, "rb") as f:
                        return f.read()
                harness.poll(lambda: read_out().count(b"/d") >= 200, what="200 lines")
                if whom == "mpirun":
                    os.kill(mpirun.pid, number)
                else:
                    ranks = ranks_of(mpirun.pid)
                    self.assertEqual(4, len(ranks))
                    for pid in ranks:
                        os.kill(pid, number)
                mpirun.wait(timeout=60)
            finally:
                if mpirun.poll() is None:
                    mpirun.kill()
                    mpirun.wait()
        if code is not None:
            self.assertEqual(code, mpirun.returncode)
        record = read_out().decode()
        self.assertTrue(record.endswith("\n"))
        gone = [path for path in files if not os.path.exists(path)]
        self.assertGreater(len(gone), 0)
        shown = set(re.findall(r"(\S+/d\d/f\d{4})  \n", record))
        self.assertEqual([], [path for path in gone if path not in shown])
        # The pass was cut short: the subdirectories that were not emptied
        # stay, and so there is no report.
        self.assertNotIn("Letzte Löschaktion", record)

    def test_a_rank_that_dies_stops_the_others_and_is_reported(self):
        # Rank 2 is killed mid-pass: the others stop, rank 0's record ends
        # with the error, and of the deletions without a line in the
        # record, none is beyond what rank 0's standard error names: the
        # lines other ranks could not pass on through rank 2, and at most
        # as many as it says for each directory rank 2 held. Plain mpirun
        # stops forwarding what the ranks write when one dies, and ends
        # them (here after 5 s, not 1, for a slow build): there the ranks
        # write into files of their own.
        cases = [
            # what, mpirun's options, whether the ranks write into files
            ("mpirun --enable-recovery", ["--enable-recovery"], False),
            ("plain mpirun, files", ["--mca", "odls_base_sigkill_timeout", "5"], True),
        ]
        for what, options, into_files in cases:
            with self.subTest(what):
                shutil.rmtree(self.root, ignore_errors=True)
                self.check_rank_that_dies(options, into_files)

    def check_rank_that_dies(self, options, into_files):
        files = self.make_eight_directories()
        # Each rank runs below a shell that notes how it ended, or that has
        # it write into files.
        rank_file = os.path.join(self.scratch, "rank") + ".%s.$OMPI_COMM_WORLD_RANK"
        wrapper = os.path.join(self.scratch, "rank.sh")
        with open(wrapper, "w") as f:
            if into_files:
                f.write('#!/bin/sh\nexec "$@" >%s 2>%s\n' % (rank_file % "out", rank_file % "err"))
            else:
                f.write('#!/bin/sh\n"$@"\necho $? >%s\n' % (rank_file % "code"))
        os.chmod(wrapper, 0o755)

        def rank_path(what, rank):
            return rank_file.replace("$OMPI_COMM_WORLD_RANK", str(rank)) % what
        out_path = rank_path("out", 0) if into_files else os.path.join(self.scratch, "stdout")
        err_path = rank_path("err", 0) if into_files else os.path.join(self.scratch, "stderr")

        def read(path):
            try:
                with open(path, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""
        with open(os.path.join(self.scratch, "stdout"), "wb") as out, \
                open(os.path.join(self.scratch, "stderr"), "wb") as err:
            mpirun = subprocess.Popen(
                mpirun_command(4) + options + [wrapper, mpi_binary(), DAYS, self.root],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=mpi_environment())
            try:
                harness.poll(lambda: read(out_path).count(b"/d") >= 200, what="200 lines")
                below = ranks_of(mpirun.pid)
                below += [pid for shell in below for pid in ranks_of(shell)]
                ranks = {rank_of(pid): pid for pid in below
                         if os.readlink("/proc/%d/exe" % pid) == os.path.realpath(mpi_binary())}
                self.assertEqual([0, 1, 2, 3], sorted(ranks))
                os.kill(ranks[2], signal.SIGKILL)
                mpirun.wait(timeout=60)
            finally:
                if mpirun.poll() is None:
                    mpirun.kill()
                    mpirun.wait()
        record = read(out_path).decode()
        errors = read(err_path).decode()
        self.assertIn("fegaus-mpi: Rang 2 ist ausgefallen; alle Ränge hören auf\n", errors)
        self.assertIn("Exception occured: Rang 2 ist ausgefallen", record)
        if not into_files:
            # mpirun under --enable-recovery returns 0 whatever its ranks
            # do; rank 0 ends with 1, the others in order.
            ended = {rank: read(rank_path("code", rank)).decode().strip() for rank in [0, 1, 3]}
            self.assertEqual({0: "1", 1: "0", 3: "0"}, ended)
        shown = set(re.findall(r"(\S+/d\d/f\d{4})  \n", record))
        self.assertEqual([], [path for path in shown if os.path.exists(path)])
        passed_on = set(re.findall(r"(\S+/d\d/f\d{4})  \n", errors))
        unshown = [path for path in files
                   if not os.path.exists(path) and path not in shown and path not in passed_on]
        most = {directory: int(count) for count, directory in re.findall(
            r"Rang 2 ist ausgefallen: bis zu (\d+) Löschungen in (\S+) werden", errors)}
        self.assertNotEqual({}, most)
        for directory in set(os.path.dirname(path) + "/" for path in unshown):
            within = [path for path in unshown if path.startswith(directory)]
            self.assertLessEqual(len(within), most.get(directory, 0), directory)


def ranks_of(pid):
    """The processes that `pid` (mpirun) started: its children."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[1]) == pid:
            children.append(int(entry))
    return children


def rank_of(pid):
    """The rank that the process `pid` is, by its environment."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"OMPI_COMM_WORLD_RANK="):
                return int(entry.split(b"=")[1])
    return None


if __name__ == "__main__":
    unittest.main()
