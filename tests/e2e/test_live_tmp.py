"""A live /tmp: an archive unpacked with old dates, directories that programs
lock, sockets they have bound, quiet runs from cron that stay quiet when
nothing happened, deletions that fail, and keys typed into the terminal
during a pass (Ctrl+C, Ctrl+Z): every deletion keeps its line."""

import fcntl
import io
import os
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tarfile
import tempfile
import termios
import time
import unittest

import harness

OLD = time.mktime(time.strptime("2020-01-10 12:00:00", "%Y-%m-%d %H:%M:%S"))
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
FILE_LINE = re.compile(r"^\d\d\.\d\d\.\d{4}    (\S+)   (\S+)  $")


def shown_files(data):
    """The paths of the file lines in bytes written to a terminal."""
    # The terminal echoes a key where the cursor stands, also inside the
    # program's colour sequences: the echo goes first.
    data = data.replace(b"^C", b"").replace(b"^Z", b"")
    text = ESCAPE.sub(b"", data).decode("utf-8").replace("\r", "")
    return {m.group(2) for m in map(FILE_LINE.match, text.split("\n")) if m}


def run(args):
    """Runs the program without a terminal: (exit code, stdout text, stderr text)."""
    code, out, err = harness.run_without_terminal(args)
    return code, out.decode("utf-8"), err.decode("utf-8")


def make_old_files(directory, count):
    return harness.make_old_files(directory, count, OLD)


class AgeByTest(unittest.TestCase):
    """tar keeps the members' dates: what was unpacked a moment ago looks
    years old by its last-write time alone."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")
        self.archive = os.path.join(tempfile.mkdtemp(prefix="fegaus-tar-"), "proj-1.0.tar")
        with tarfile.open(self.archive, "w") as tar:
            for name, data in (("proj-1.0/", None), ("proj-1.0/README", b"read me\n"),
                               ("proj-1.0/src/", None), ("proj-1.0/src/main.c", b"int x;\n")):
                info = tarfile.TarInfo(name.rstrip("/"))
                info.mtime = OLD
                if data is None:
                    info.type = tarfile.DIRTYPE
                    info.mode = 0o755
                    tar.addfile(info)
                else:
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.archive), ignore_errors=True)

    def test_an_unpacked_tree_stays_when_change_times_count(self):
        # (extra words, the tree kept)
        cases = [((), False), (("--age-by", "mM"), False), (("--age-by", "cmM"), True),
                 (("--age-by=acmAM",), True)]
        for words, kept in cases:
            with self.subTest(words=words):
                subprocess.run(["tar", "xf", self.archive, "-C", self.root], check=True)
                code, out, _ = run(["--once", *words, "10", self.root])
                self.assertEqual(code, 0, out)
                self.assertEqual(os.path.exists(os.path.join(self.root, "proj-1.0/src/main.c")),
                                 kept, out)
                shutil.rmtree(os.path.join(self.root, "proj-1.0"), ignore_errors=True)

    def test_letters_outside_the_set_are_refused(self):
        for words in (("--age-by", "x"), ("--age-by", ""), ("--age-by=mMb",), ("--age-by",)):
            with self.subTest(words=words):
                code, out, err = run(["--once", *words, "10", self.root])
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn("--age-by", err)


class LinuxGarbageTest(unittest.TestCase):
    """What /tmp gathers on Linux: an old git clone (a hidden directory with
    read-only packs), a browser's hidden directory, read-only files. The
    /tmp recipe's words let them go and keep the X11 and ICE directories."""

    RECIPE = ["--age-by", "acmAM", "--enter-hidden", "--delete-read-only",
              "--exclude", ".X11-unix", "--exclude", ".ICE-unix", "--exclude", ".XIM-unix",
              "--exclude", ".font-unix", "--exclude", ".Test-unix"]
    GONE = ["clone", "notes.txt", ".org.chromium.Chromium.x1"]
    KEPT = [".X11-unix/X0", ".ICE-unix/1234"]

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")
        os.chmod(self.root, 0o1777)
        files = [("clone/README", 0o644), ("clone/.git/HEAD", 0o644),
                 ("clone/.git/objects/pack/pack-1.pack", 0o444),
                 ("clone/.git/objects/pack/pack-1.idx", 0o444), ("notes.txt", 0o444),
                 (".org.chromium.Chromium.x1/data", 0o444), (".X11-unix/X0", 0o644),
                 (".ICE-unix/1234", 0o644)]
        for name, mode in files:
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w"):
                pass
            os.chmod(path, mode)
        for directory, subdirectories, names in os.walk(self.root, topdown=False):
            for name in subdirectories + names:
                os.utime(os.path.join(directory, name), (OLD, OLD), follow_symlinks=False)
        # Change times cannot be set: the program's clock runs 60 days ahead.
        self.faketime = time.strftime("@%Y-%m-%d %H:%M:%S",
                                      time.localtime(time.time() + 60 * 86400))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def entry_lines(self, out):
        return [line for line in out.split("\n") if re.match(r"\d\d\.\d\d\.\d{4}    ", line)]

    def test_the_recipe_lets_a_git_clone_and_read_only_files_go(self):
        args = ["--once", *self.RECIPE, "10", self.root]
        code, dry, _ = harness.run_without_terminal(["--dry-run", *args], faketime=self.faketime)
        self.assertEqual(code, 0, dry)
        for name in self.GONE + self.KEPT:
            self.assertTrue(os.path.exists(os.path.join(self.root, name)), name)
        code, out, _ = harness.run_without_terminal(args, faketime=self.faketime)
        out = out.decode("utf-8")
        self.assertEqual(code, 0, out)
        self.assertEqual(self.entry_lines(dry.decode("utf-8")), self.entry_lines(out))
        for name in self.GONE:
            self.assertFalse(os.path.exists(os.path.join(self.root, name)), name + "\n" + out)
        for name in self.KEPT:
            self.assertTrue(os.path.exists(os.path.join(self.root, name)), name + "\n" + out)
        self.assertIn("/clone/.git/objects/pack/pack-1.pack  \n", out)
        self.assertNotIn("(nicht gelöscht", out)

    def test_without_the_options_the_old_rules_keep_them(self):
        code, out, _ = harness.run_without_terminal(
            ["--once", "--age-by", "acmAM", "10", self.root], faketime=self.faketime)
        out = out.decode("utf-8")
        self.assertEqual(code, 0, out)
        self.assertIn("(nicht gelöscht: schreibgeschützt)", out)
        self.assertIn(".org.chromium.Chromium.x1   ", out)
        for name in [".git/objects/pack/pack-1.pack", "notes.txt", ".org.chromium.Chromium.x1",
                     ".X11-unix/X0"]:
            path = os.path.join(self.root, "clone", name) if name.startswith(".git") else \
                os.path.join(self.root, name)
            self.assertTrue(os.path.exists(path), name + "\n" + out)


class LockedDirectoryTest(unittest.TestCase):
    """Programs lock their directories in /tmp with flock so that cleaners
    leave them alone."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")
        self.held = os.path.join(self.root, "held")
        os.mkdir(self.held)
        make_old_files(self.held, 3)
        os.utime(self.held, (OLD, OLD))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def locked(self):
        fd = os.open(self.held, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(fd)

    def test_a_directory_held_by_flock_is_neither_entered_nor_removed(self):
        for option in ("-s", "-x"):
            with self.subTest(flock=option):
                # flock's child holds the lock too: both go at the end.
                holder = subprocess.Popen(["flock", option, self.held, "sleep", "60"],
                                          start_new_session=True)
                try:
                    harness.poll(self.locked, what="flock to hold the directory")
                    code, out, _ = run(["--once", "--quiet", "30", self.root])
                    self.assertEqual((code, out), (0, ""))
                    code, out, _ = run(["--once", "30", self.root])
                    self.assertEqual(code, 0)
                    self.assertIn("held     (Unterverzeichnis)  (nicht gelöscht: gesperrt)\n", out)
                    self.assertNotIn("alte-datei", out)
                    self.assertEqual(len(os.listdir(self.held)), 3)
                finally:
                    os.killpg(holder.pid, signal.SIGKILL)
                    holder.wait()
                    harness.poll(lambda: not self.locked(), what="the lock to go")
        code, out, _ = run(["--once", "30", self.root])
        self.assertFalse(os.path.exists(self.held), out)


class SocketTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_bound_socket_stays_and_a_stale_one_goes(self):
        live = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        live.bind(os.path.join(self.root, "live"))
        live.listen()
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(os.path.join(self.root, "stale"))
        stale.close()
        for name in ("live", "stale"):
            os.utime(os.path.join(self.root, name), (OLD, OLD))
        try:
            code, out, _ = run(["--once", "30", self.root])
        finally:
            live.close()
        self.assertEqual(code, 0)
        self.assertIn("/live  (nicht gelöscht: in Gebrauch)\n", out)
        self.assertTrue(os.path.exists(os.path.join(self.root, "live")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "stale")))


# The capabilities that the shipped units leave root (CapabilityBoundingSet=).
UNIT_CAPABILITIES = ["setpriv", "--bounding-set=-all,+dac_override,+dac_read_search,+fowner",
                     "--inh-caps=-all", "--"]

# Opens and closes unbound Unix sockets without end, many at a time.
CHURN = """
import resource, socket
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
ready = False
while True:
    for _ in range(%d):
        held.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
    if not ready:
        print("ready", flush=True)
        ready = True
    while held:
        held.pop().close()
"""


class BoundSocketsTest(unittest.TestCase):
    """Sockets bound by a running program stay, whoever else opens and
    closes sockets meanwhile and whatever the program may see of them."""

    def setUp(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root and setpriv")
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")
        os.chmod(self.root, 0o755)
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def bind(self, name, listen=True):
        path = os.path.join(self.root, name)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        if listen:
            s.listen()
            self.sockets.append(s)
        else:
            s.close()
        os.utime(path, (OLD, OLD))
        return path

    def run_program(self, args, prefix=()):
        completed = subprocess.run(list(prefix) + harness.program_command(args),
                                   env=harness.program_environment(),
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   timeout=harness.DEFAULT_TIMEOUT)
        return completed.returncode, completed.stdout.decode("utf-8"), completed.stderr.decode()

    def test_the_units_capabilities_suffice_to_see_bound_sockets(self):
        live = self.bind("live")
        stale = self.bind("stale", listen=False)
        code, out, err = self.run_program(["--once", "30", self.root], UNIT_CAPABILITIES)
        self.assertEqual(code, 0, out + err)
        self.assertIn(live + "  (nicht gelöscht: in Gebrauch)\n", out)
        self.assertIn(stale + "  \n", out)
        self.assertTrue(os.path.exists(live))
        self.assertFalse(os.path.exists(stale))

    def test_in_another_network_namespace_sockets_changed_since_the_boot_stay(self):
        """There the bound sockets of the system are out of sight: a socket
        that may be in use (changed since the boot) stays."""
        live = self.bind("live")
        stale = self.bind("stale", listen=False)
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n is not allowed here")
        for capabilities in ([], UNIT_CAPABILITIES):
            with self.subTest(capabilities=bool(capabilities)):
                code, out, err = self.run_program(["--once", "30", self.root],
                                                  ["unshare", "-n"] + capabilities)
                self.assertEqual(code, 0, out + err)
                for path in (live, stale):
                    self.assertIn(path + "  (nicht gelöscht: Socket)\n", out)
                    self.assertTrue(os.path.exists(path))

    def test_sockets_opened_and_closed_by_another_user_take_no_bound_one_away(self):
        import resource
        bound = 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < bound + 100:
            self.skipTest("too few descriptors allowed")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        try:
            paths = [self.bind("s%04d" % i) for i in range(bound)]
            # The other user may not reach an interpreter below /root.
            python = shutil.which("python3", path="/usr/bin:/bin") or sys.executable
            churn = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", python, "-c", CHURN % 10000],
                                     stdout=subprocess.PIPE)
            try:
                self.assertEqual(churn.stdout.readline(), b"ready\n")
                for attempt in range(30):
                    code, out, err = self.run_program(["--once", "--quiet", "30", self.root])
                    self.assertEqual(code, 0, out + err)
                    gone = [p for p in paths if not os.path.exists(p)]
                    self.assertEqual(gone, [], "pass %d deleted bound sockets" % attempt)
                self.assertIsNone(churn.poll(), "the churning process ended")
            finally:
                churn.kill()
                churn.wait()
        finally:
            for s in self.sockets:
                s.close()
            self.sockets = []
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class QuietAndFailuresTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")

    def tearDown(self):
        subprocess.run(["chattr", "-R", "-i", self.root], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_second_quiet_pass_over_the_same_tree_writes_nothing(self):
        make_old_files(self.root, 5)
        for name in (".hidden", "mixed"):
            os.mkdir(os.path.join(self.root, name))
        with open(os.path.join(self.root, "mixed", "new"), "w"):
            pass
        readonly = os.path.join(self.root, "readonly")
        with open(readonly, "w"):
            pass
        os.chmod(readonly, 0o444)
        for name in (".hidden", "mixed", "readonly", ""):
            os.utime(os.path.join(self.root, name), (OLD, OLD))
        first = harness.run_without_terminal(["--once", "--quiet", "30", self.root])
        self.assertEqual(first[0], 0)
        self.assertEqual(first[1].decode().count("\n"), 5)
        self.assertNotIn(b"readonly", first[1])
        second = harness.run_without_terminal(["--once", "--quiet", "30", self.root])
        self.assertEqual(second, (0, b"", b""))

    def test_a_deletion_the_system_refuses_ends_the_run_with_code_3(self):
        stuck = os.path.join(self.root, "stuck")
        with open(stuck, "w"):
            pass
        os.utime(stuck, (OLD, OLD))
        if subprocess.run(["chattr", "+i", stuck], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not supported here")
        make_old_files(self.root, 2)
        code, out, _ = run(["--once", "30", self.root])
        self.assertEqual(code, 3, out)
        self.assertIn("/stuck  (nicht gelöscht: keine Berechtigung)\n", out)
        self.assertIn("2 Dateien und 0 Verzeichnisse gelöscht, 0 Bytes frei; "
                      "0 nicht gelöscht, 1 Fehler\n", out)
        # Quiet too: the failure is shown, and counts.
        code, out, _ = run(["--once", "--quiet", "30", self.root])
        self.assertEqual(code, 3)
        self.assertTrue(out.endswith("/stuck  (nicht gelöscht: keine Berechtigung)\n"), out)
        subprocess.run(["chattr", "-i", stuck], check=True)
        self.assertEqual(run(["--once", "30", self.root])[0], 0)


class KeysDuringAPassTest(unittest.TestCase):
    """Keys typed at the terminal, not signals sent by kill: the terminal
    itself throws away queued output on Ctrl+C unless told not to."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-live-")
        self.log = os.path.join(tempfile.mkdtemp(prefix="fegaus-log-"), "pane")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(os.path.dirname(self.log), ignore_errors=True)

    def start_logged(self, term, jobs="1", **options):
        """Starts a pass whose every byte to the terminal is also logged."""
        term.start(["--once", "--jobs", jobs, "30", self.root], hold=True, **options)
        term.wait_until_held()
        term.tmux("pipe-pane", "-t", "fegaus", "-o", "cat >> '%s'" % self.log)
        term.release()

    def shown(self):
        """The files shown deleted so far in the log, once it stops growing."""
        def settled():
            size = os.path.getsize(self.log) if os.path.exists(self.log) else -1
            time.sleep(0.3)
            return size == os.path.getsize(self.log)
        harness.poll(settled, what="the log to settle")
        with open(self.log, "rb") as f:
            data = f.read()
        return shown_files(data)

    def test_ctrl_c_typed_loses_no_line_of_a_deletion(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                made = make_old_files(self.root, 30000)
                if os.path.exists(self.log):
                    os.unlink(self.log)
                with harness.TmuxTerminal(200, 25) as term:
                    self.start_logged(term)
                    term.wait_for_text("alte-datei-", timeout=60)
                    term.send_key_names("C-c")
                    self.assertEqual(term.wait_for_exit(), 128 + signal.SIGINT)
                    self.assertEqual(term.stty_after(), term.stty_before())
                    shown = self.shown()
                deleted = {p for p in made if not os.path.lexists(p)}
                self.assertLess(len(deleted), len(made), "the pass ended before Ctrl+C")
                self.assertEqual(len(shown), len(deleted))
                self.assertEqual(shown, deleted)
                for path in made:
                    if os.path.lexists(path):
                        os.unlink(path)

    def test_ctrl_c_loses_no_line_while_the_terminal_lags_behind(self):
        # The reader of the terminal is behind, as a slow or remote terminal
        # is: the program's output waits in the terminal's queue when Ctrl+C
        # comes, and that queue is what the terminal would throw away.
        made = make_old_files(self.root, 30000)
        pid, master = pty.fork()
        if pid == 0:
            try:
                # Wide enough that no line wraps.
                fcntl.ioctl(1, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 200, 0, 0))
                os.execv(harness.binary(), [harness.binary(), "--once", "30", self.root])
            finally:
                os._exit(127)
        try:
            harness.poll(lambda: any(not os.path.lexists(p) for p in made),
                         what="the pass to start")
            time.sleep(0.5)  # the terminal's queue is full by now
            os.write(master, b"\x03")
            chunks = []
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            _, status = os.waitpid(pid, 0)
            os.close(master)
        self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGINT)
        shown = shown_files(b"".join(chunks))
        deleted = {p for p in made if not os.path.lexists(p)}
        self.assertLess(len(deleted), len(made), "the pass ended before Ctrl+C")
        self.assertEqual(len(shown), len(deleted))

    def test_ctrl_z_shows_every_line_first_and_hands_the_terminal_back(self):
        self._stop_and_resume("1")

    def test_ctrl_z_on_eight_threads_inside_one_huge_directory_shows_every_line_first(self):
        # The threads that wait for work stop with the one that lists.
        self._stop_and_resume("8")

    def _stop_and_resume(self, jobs):
        made = make_old_files(self.root, 30000)
        with harness.TmuxTerminal(200, 25) as term:
            self.start_logged(term, jobs=jobs, resume_after_stop=True)
            term.wait_for_text("alte-datei-", timeout=60)
            term.send_key_names("C-z")
            term.wait_until_stopped()
            shown = self.shown()
            deleted = {p for p in made if not os.path.lexists(p)}
            self.assertLess(len(deleted), len(made), "the pass ended before Ctrl+Z")
            self.assertEqual(shown, deleted)
            self.assertEqual(term.stty_stopped(), term.stty_before())
            term.resume()
            self.assertEqual(term.wait_for_exit(timeout=120), 0)
            self.assertEqual(term.stty_after(), term.stty_before())
        self.assertEqual(self.shown(), set(made))
        self.assertEqual(os.listdir(self.root), [])


if __name__ == "__main__":
    unittest.main()
