"""How the program ends: a signal during a pass ends it in order (every
deletion shown, the tree as the next pass expects), a closed pipe leaves the
terminal as it was, and every end on a terminal sets the colours back."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness

OLD = time.mktime(time.strptime("2020-01-10 12:00:00", "%Y-%m-%d %H:%M:%S"))
LINE = re.compile(r"^\d\d\.\d\d\.\d{4}    (.+?)   (.+?)(  |     \(Unterverzeichnis\))$")
MESSAGE = "Verzeichnis kann noch nicht gelöscht werden"


def make_old_tree(root, counts):
    """Old files below `root`: counts[0] in it, counts[1] in the old
    subdirectory "sub", counts[2] in "sub/deeper". Returns every path made."""
    made = []
    directory = root
    for depth, count in enumerate(counts):
        if depth > 0:
            directory = os.path.join(directory, "sub" if depth == 1 else "deeper")
            os.mkdir(directory)
            made.append(directory)
        for i in range(count):
            path = os.path.join(directory, "alte-datei-%05d.txt" % i)
            with open(path, "w"):
                pass
            os.utime(path, (OLD, OLD))
            made.append(path)
    for path in sorted((p for p in made if os.path.isdir(p)), key=len, reverse=True):
        os.utime(path, (OLD, OLD))
    os.utime(root, (OLD, OLD))
    return made


def parse_lines(text, test):
    """The paths of the entry lines, in order; every line must be whole."""
    test.assertTrue(text == "" or text.endswith("\n"), "the last line is whole")
    shown = []
    for line in text.split("\n")[:-1]:
        if line in ("", MESSAGE):
            continue
        match = LINE.match(line)
        test.assertIsNotNone(match, "not an entry line: %r" % line)
        shown.append(match.group(2))
    return shown


def end_a_pass(args, made, number, deleted_first):
    """Runs the program with `args`, its standard output a pipe that nobody
    reads yet, so that the pass stops in the middle, blocked in a write; once
    `deleted_first` of the paths `made` are gone, sends signal `number`, then
    reads everything. Returns (exit code, output text)."""
    process = subprocess.Popen(harness.program_command(args), env=harness.program_environment(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    chunks = []
    try:
        harness.poll(lambda: sum(1 for p in made if not os.path.lexists(p)) > deleted_first,
                     what="the pass to delete")
        process.send_signal(number)
        reader = threading.Thread(target=lambda: chunks.extend(iter(
            lambda: process.stdout.read1(65536), b"")))
        reader.start()
        harness.poll(lambda: process.poll() is not None, what="the end")
        reader.join()
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
    return process.returncode, b"".join(chunks).decode("utf-8")


class SignalDuringAPassTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_signal_during_a_pass_ends_it_in_order(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal=signal.Signals(number).name):
                self._end_a_pass_by(number)

    def _end_a_pass_by(self, number):
        shutil.rmtree(self.root)
        os.mkdir(self.root)
        made = make_old_tree(self.root, (8000, 8000, 8000))
        code, text = end_a_pass(["--once", "30", self.root], made, number, 100)
        self.assertEqual(code, -number)
        self.assertNotIn("Letzte Löschaktion", text, "a pass cut short has no report")
        pass_text = text.split("-" * 80 + "\n")[-1] if "-" * 80 in text else text
        shown = set(parse_lines(pass_text, self))
        gone = {p for p in made if not os.path.lexists(p)}
        self.assertTrue(gone, "the signal came before anything was deleted")
        self.assertTrue(len(gone) < len(made), "the pass ended before the signal")
        # Every deletion has its line; a file line without its deletion
        # would say why it stayed, and none does here.
        self.assertEqual({p for p in shown if not os.path.isdir(p)}, gone)
        # The directories that stay kept their old times, so the next pass
        # enters them again and removes the rest.
        for directory in (self.root, os.path.join(self.root, "sub"),
                          os.path.join(self.root, "sub", "deeper")):
            if os.path.isdir(directory):
                self.assertEqual(os.stat(directory).st_mtime, OLD, directory)
        code, output, _ = harness.run_without_terminal(["--once", "30", self.root])
        self.assertEqual(code, 0)
        self.assertEqual(os.listdir(self.root), [])


class SignalDuringAPassOnThreadsTest(unittest.TestCase):
    """Several threads work on different subtrees at once; a signal ends
    them all in order, and the lines that reach the output are still in the
    order of a one-thread pass, whichever subtree finished first."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def make_tree(self):
        made = []
        for d in range(24):
            directory = os.path.join(self.root, "d%02d" % d)
            os.mkdir(directory)
            for s in range(3):
                sub = os.path.join(directory, "s%d" % s)
                os.mkdir(sub)
                for i in range(400):
                    path = os.path.join(sub, "alte-datei-%03d.txt" % i)
                    with open(path, "w"):
                        pass
                    os.utime(path, (OLD, OLD))
                    made.append(path)
                os.utime(sub, (OLD, OLD))
                made.append(sub)
            os.utime(directory, (OLD, OLD))
            made.append(directory)
        os.utime(self.root, (OLD, OLD))
        return made

    def test_sigterm_during_a_pass_on_three_threads(self):
        made = self.make_tree()
        # The lines of a whole pass, in order, from a dry run (which changes
        # nothing, times included).
        code, dry, _ = harness.run_without_terminal(["--once", "--dry-run", "30", self.root])
        self.assertEqual(code, 0)
        # The pass's lines stand between the header's rule and the report's.
        order = parse_lines(dry.decode("utf-8").split("-" * 80 + "\n")[-3], self)
        # Its output unread, the pass stops once the pipe and the lines it
        # may hold are full: a few hundred deletions in, the fewer the
        # nearer its threads work to the lines due first.
        code, text = end_a_pass(["--once", "--jobs", "3", "30", self.root], made, signal.SIGTERM,
                                200)
        self.assertEqual(code, -signal.SIGTERM)
        self.assertNotIn("Letzte Löschaktion", text)
        pass_text = text.split("-" * 80 + "\n")[-1] if "-" * 80 in text else text
        shown = parse_lines(pass_text, self)
        gone = {p for p in made if not os.path.lexists(p)}
        self.assertTrue(0 < len(gone) < len(made), "the signal came during the pass")
        # Every deletion has its line, every file line its deletion.
        self.assertTrue(gone <= set(shown))
        self.assertEqual({p for p in shown if p.endswith(".txt")},
                         {p for p in gone if p.endswith(".txt")})
        # In the order of a one-thread pass: a subsequence of its lines.
        position = {path: i for i, path in enumerate(order)}
        places = [position[p] for p in shown]
        self.assertEqual(places, sorted(places), "lines out of order")
        for directory in [self.root] + [p for p in made if os.path.isdir(p)]:
            self.assertEqual(os.stat(directory).st_mtime, OLD, directory)
        code, _, _ = harness.run_without_terminal(["--once", "--jobs", "3", "30", self.root])
        self.assertEqual(code, 0)
        self.assertEqual(os.listdir(self.root), [])


    def test_a_signal_inside_one_huge_directory_on_eight_threads(self):
        # One thread lists and deletes, the others wait for work: the end
        # finds every deletion with its line all the same.
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal.Signals(number).name):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                made = make_old_tree(self.root, (20000,))
                code, text = end_a_pass(["--once", "--jobs", "8", "30", self.root], made, number,
                                        500)
                self.assertEqual(code, -number)
                pass_text = text.split("-" * 80 + "\n")[-1] if "-" * 80 in text else text
                shown = parse_lines(pass_text, self)
                gone = {p for p in made if not os.path.lexists(p)}
                self.assertTrue(0 < len(gone) < len(made), "the signal came during the pass")
                self.assertEqual(set(shown), gone)
                self.assertEqual(os.stat(self.root).st_mtime, OLD)


class InterruptInATerminalTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_ctrl_c_during_a_pass_restores_the_terminal(self):
        made = make_old_tree(self.root, (20000, 20000, 0))
        # Wide enough that no line of the pass wraps.
        with harness.TmuxTerminal(200, 25) as term:
            term.start(["30", self.root], faketime="@2026-03-15 13:55:00 x60")
            term.wait_for_text("alte-datei-", timeout=60)
            term.send_key_names("C-c")
            self.assertEqual(term.wait_for_exit(), 128 + signal.SIGINT)
            self.assertEqual(term.stty_after(), term.stty_before())
            rows = term.screen()
        left = [p for p in made if os.path.lexists(p)]
        self.assertTrue(left, "the pass ended before Ctrl+C")
        self.assertFalse(any("Letzte Löschaktion" in r for r in rows), "no report")
        # The last line on the screen is a whole line of the pass.
        last = [r for r in rows if r][-1]
        self.assertTrue(LINE.match(last + "  ") or last == MESSAGE, last)
        for directory in (self.root, os.path.join(self.root, "sub")):
            if os.path.isdir(directory):
                self.assertEqual(os.stat(directory).st_mtime, OLD, directory)


def run_on_a_pty(args, faketime, interrupt_after):
    """Runs the program on a pseudo-terminal of 200 x 25 whose reader reads
    all the time, and types Ctrl+C once the output holds `interrupt_after`
    twice. Returns (exit code, output bytes, standard error text)."""
    import fcntl
    import struct
    import termios
    command = harness.program_command(args, faketime=faketime)
    environment = harness.program_environment({"TERM": "xterm"})
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 200, 0, 0))
    errors_read, errors_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for target in (0, 1):
                os.dup2(slave, target)
            os.dup2(errors_write, 2)
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            os.execve(command[0], command, environment)
        finally:
            os._exit(127)
    os.close(slave)
    os.close(errors_write)
    errors = []
    reader = threading.Thread(target=lambda: errors.extend(iter(
        lambda: os.read(errors_read, 65536), b"")))
    reader.start()
    output = b""
    typed = False
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the program and its terminal are gone
                break
            if not chunk:
                break
            output += chunk
            if not typed and output.count(interrupt_after) >= 2:
                os.write(master, b"\x03")
                typed = True
    finally:
        _, status = os.waitpid(pid, 0)
        reader.join()
        os.close(master)
        os.close(errors_read)
        harness.remove_faketime_leftovers(pid)
    return os.waitstatus_to_exitcode(status), output, b"".join(errors).decode("utf-8")


class InterruptOnAReadingTerminalTest(unittest.TestCase):
    """Ctrl+C typed during a pass whose output a reader takes as fast as it
    comes: every deletion keeps its line, whatever the program's clock."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_ctrl_c_in_resident_mode_gives_up_no_line(self):
        made = []
        for d in range(6):
            directory = os.path.join(self.root, "v%02d" % d)
            os.mkdir(directory)
            made += harness.make_old_files(directory, 3000, OLD, "d%05d.txt")
        os.utime(self.root, (OLD, OLD))
        # The countdown runs on a fast clock.
        code, output, errors = run_on_a_pty(["30", self.root], "@2026-03-15 13:55:00 x60",
                                            "(Unterverzeichnis)".encode("utf-8"))
        self.assertEqual(code, -signal.SIGINT, errors)
        self.assertNotIn("nicht geschrieben", errors)
        gone = [p for p in made if not os.path.lexists(p)]
        self.assertTrue(0 < len(gone) < len(made), "Ctrl+C came during the pass")
        unshown = [p for p in gone if p.encode("utf-8") not in output]
        self.assertEqual(unshown, [], "%d deletions without their line" % len(unshown))


class OtherSignalsInATerminalTest(unittest.TestCase):
    """Every signal that ends the program restores the terminal itself, also
    under a shell that does not repair it afterwards (dash)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")
        self.notes = tempfile.mkdtemp(prefix="fegaus-notes-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.notes, ignore_errors=True)

    def test_a_signal_during_the_countdown_restores_the_terminal_under_dash(self):
        if not shutil.which("dash"):
            self.skipTest("dash is not installed")
        for number in (signal.SIGUSR1, signal.SIGALRM, signal.SIGABRT):
            with self.subTest(signal=signal.Signals(number).name):
                notes = {name: os.path.join(self.notes, "%s-%d" % (name, number))
                         for name in ("before", "after", "rc")}
                script = 'stty -a > %s; "$@"; echo $? > %s; stty -a > %s' % (
                    notes["before"], notes["rc"], notes["after"])
                shell = "exec dash -c '%s' dash \"$@\"" % script
                with harness.TmuxTerminal(80, 25) as term:
                    term.start(["30", self.root], shell=shell)
                    term.wait_for_text("Noch 60", row=10)
                    os.kill(term.program_pid(), number)
                    harness.poll(lambda: os.path.exists(notes["after"])
                                 and os.path.getsize(notes["after"]) > 0,
                                 what="the shell to go on")
                    term.wait_for_exit()
                with open(notes["rc"]) as f:
                    self.assertEqual(int(f.read()), 128 + number)
                with open(notes["before"]) as f, open(notes["after"]) as g:
                    self.assertEqual(g.read(), f.read())


class ClosedPipeInATerminalTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")
        self.notes = tempfile.mkdtemp(prefix="fegaus-notes-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)
        shutil.rmtree(self.notes, ignore_errors=True)

    def test_head_during_the_countdown_leaves_the_terminal_as_it_was(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.root], shell='"$@" | head -1')
            self.assertEqual(term.wait_for_exit(), 0)
            self.assertEqual(term.stty_after(), term.stty_before())

    def test_once_never_switches_the_terminal_and_ends_on_a_closed_pipe(self):
        make_old_tree(self.root, (6000, 0, 0))
        during = os.path.join(self.notes, "stty-during")
        # The reader takes a little, looks at the terminal while the pass is
        # blocked in its output, and closes the pipe.
        shell = '"$@" | { head -c 100 > /dev/null; sleep 0.5; stty -g < /dev/tty > %s; }' % during
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["--once", "30", self.root], shell=shell)
            self.assertEqual(term.wait_for_exit(), 0)
            with open(during) as f:
                self.assertEqual(f.read().strip(), term.stty_before())
            self.assertEqual(term.stty_after(), term.stty_before())
        left = os.listdir(self.root)
        self.assertTrue(0 < len(left) < 6000, "the pass ended at the closed pipe")
        self.assertEqual(os.stat(self.root).st_mtime, OLD)


class ClosedPipeTest(unittest.TestCase):
    """A reader that goes away ends the pass, also where SIGPIPE is ignored
    (a service, a parent that ignores it): nothing is deleted unshown."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_a_closed_pipe_ends_the_pass_in_order(self):
        # (SIGPIPE ignored in the program, expected exit code, stderr text)
        cases = [(False, -signal.SIGPIPE, ""),
                 (True, 1, "die Ausgabe ist geschlossen (Broken pipe)")]
        for ignored, code, message in cases:
            with self.subTest(sigpipe_ignored=ignored):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                make_old_tree(self.root, (20000, 0, 0))
                process = subprocess.Popen(
                    harness.program_command(["--once", "30", self.root]),
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    restore_signals=not ignored)
                process.stdout.readline()
                process.stdout.close()
                errors = process.stderr.read().decode("utf-8")
                self.assertEqual(process.wait(timeout=30), code)
                self.assertIn(message, errors)
                # Only what fitted into the pipe was deleted, not the rest.
                self.assertGreater(len(os.listdir(self.root)), 10000)
                self.assertEqual(os.stat(self.root).st_mtime, OLD)


class OutputFailureTest(unittest.TestCase):
    """An output that refuses a write, whatever the error, ends the pass as a
    closed pipe does: no deletion beyond the entry at hand goes without its
    line, a message names the failure, exit code 1."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")
        self.mount = None

    def tearDown(self):
        if self.mount:
            subprocess.run(["umount", self.mount], check=False)
            os.rmdir(self.mount)
        shutil.rmtree(self.root, ignore_errors=True)

    def run_into(self, args, redirect, count=2000, subdirectories=8):
        shutil.rmtree(self.root)
        os.mkdir(self.root)
        # Files in the root, and old subdirectories that threads may take.
        made = make_old_tree(self.root, (count, 0, 0))
        made += make_wide_tree(self.root, subdirectories, 50)
        os.utime(self.root, (OLD, OLD))
        command = ["bash", "-c", 'exec "$@" ' + redirect, "_"]
        completed = subprocess.run(command + harness.program_command(args + ["30", self.root]),
                                   env=harness.program_environment(), stdin=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, timeout=60)
        gone = sum(1 for p in made if not os.path.lexists(p))
        return completed.returncode, gone, completed.stderr.decode("utf-8")

    def tiny_file_system(self, room):
        """A tmpfs of 16 KB that leaves `room` bytes free; None without root."""
        if os.geteuid() != 0:
            return None
        self.mount = tempfile.mkdtemp(prefix="fegaus-full-")
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", self.mount],
                          stderr=subprocess.DEVNULL).returncode != 0:
            os.rmdir(self.mount)
            self.mount = None
            return None
        with open(os.path.join(self.mount, "filler"), "wb") as f:
            try:
                f.write(b"x" * (16384 - room))
                f.flush()
            except OSError:
                pass
        return self.mount

    def test_a_failed_write_ends_the_pass_after_the_entry_at_hand(self):
        # (options, redirection, most deleted, what the message names)
        cases = [([], "> /dev/full", 0, "No space left on device"),
                 (["--quiet"], "> /dev/full", 1, "No space left on device"),
                 ([], ">&-", 0, "Bad file descriptor"),
                 (["--quiet"], ">&-", 0, "Bad file descriptor"),
                 (["--quiet"], "< /dev/null 1<&0", 0, "Bad file descriptor"),
                 # No thread deletes before the output has taken a line.
                 (["--quiet", "--jobs", "8"], "> /dev/full", 1, "No space left on device"),
                 (["--jobs", "8"], ">&-", 0, "Bad file descriptor")]
        full = self.tiny_file_system(0)
        if full:
            cases.append((["--quiet"], "> %s/log" % full, 1, "No space left on device"))
            cases.append((["--quiet", "--jobs", "8"], "> %s/log" % full, 1,
                          "No space left on device"))
        for options, redirect, most, message in cases:
            with self.subTest(options=options, redirect=redirect):
                code, gone, errors = self.run_into(["--once"] + options, redirect)
                self.assertEqual(code, 1, errors)
                self.assertLessEqual(gone, most)
                self.assertIn(message, errors)
                self.assertEqual(os.stat(self.root).st_mtime, OLD)

    def test_a_file_at_its_size_limit_ends_the_run_as_a_full_disk_does(self):
        import resource

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (102400, 102400))

        for jobs in ("1", "8"):
            with self.subTest(jobs=jobs):
                shutil.rmtree(self.root)
                os.mkdir(self.root)
                made = make_old_tree(self.root, (2000, 0, 0))
                made += make_wide_tree(self.root, 20, 100)
                made += [os.path.join(self.root, "verzeichnis-%04d" % d) for d in range(20)]
                os.utime(self.root, (OLD, OLD))
                log = os.path.join(tempfile.mkdtemp(prefix="fegaus-log-"), "log")
                with open(log, "wb") as output:
                    completed = subprocess.run(
                        harness.program_command(["--once", "--quiet", "--jobs", jobs, "30",
                                                 self.root]),
                        env=harness.program_environment(), stdin=subprocess.DEVNULL,
                        stdout=output, stderr=subprocess.PIPE, preexec_fn=limit_file_size,
                        timeout=60)
                errors = completed.stderr.decode("utf-8")
                with open(log, "rb") as f:
                    written = f.read().count(b"\n")
                shutil.rmtree(os.path.dirname(log))
                self.assertEqual(completed.returncode, 1, errors)
                self.assertIn("die Ausgabe kann nicht geschrieben werden (File too large)", errors)
                gone = sum(1 for p in made if not os.path.lexists(p))
                self.assertLess(gone, len(made), "the pass ended at the limit")
                match = re.search(r"(\d+) Zeilen? der Ausgabe konnten? nicht geschrieben werden",
                                  errors)
                lost = int(match.group(1)) if match else 0
                # Every deletion has its line: written, or counted as lost.
                self.assertEqual(gone, written + lost, errors)
                self.assertEqual(os.stat(self.root).st_mtime, OLD)

    def test_a_full_disk_counts_the_lines_it_could_not_take(self):
        full = self.tiny_file_system(6000)
        if not full:
            self.skipTest("mounting a tmpfs needs root")
        log = os.path.join(full, "log")
        code, gone, errors = self.run_into(["--once", "--quiet"], "> " + log, subdirectories=0)
        self.assertEqual(code, 1)
        self.assertIn("No space left on device", errors)
        match = re.search(r"(\d+) Zeilen der Ausgabe konnten nicht geschrieben werden", errors)
        self.assertIsNotNone(match, errors)
        with open(log, "rb") as f:
            written = f.read().count(b"\n")
        self.assertGreater(written, 0)
        self.assertLess(gone, 2000, "the pass ended at the full disk")
        # Every deletion has its line: written, or counted as lost.
        self.assertEqual(gone, written + int(match.group(1)))


class BlockedReaderTest(unittest.TestCase):
    """A reader that stops reading cannot hold up an end by a signal: the
    write that waits is given up, and the lines it could not write are
    counted on standard error."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_sigterm_ends_the_run_while_nobody_reads(self):
        import fcntl
        make_old_tree(self.root, (20000, 0, 0))
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        process = subprocess.Popen(
            harness.program_command(["--once", "30", self.root]),
            env=harness.program_environment(), stdin=subprocess.DEVNULL, stdout=write_end,
            stderr=subprocess.PIPE)
        os.close(write_end)
        try:
            def waits_for_the_reader():
                with open("/proc/%d/wchan" % process.pid) as f:
                    wchan = f.read()
                return "poll" in wchan or "pipe_write" in wchan
            harness.poll(waits_for_the_reader, what="the program to wait for the reader")
            process.send_signal(signal.SIGTERM)
            code = process.wait(timeout=10)
            errors = process.stderr.read().decode("utf-8")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.stderr.close()
            os.close(read_end)
        self.assertEqual(code, -signal.SIGTERM)
        self.assertRegex(errors, r"\d+ Zeilen? der Ausgabe konnten? nicht geschrieben werden")
        self.assertEqual(os.stat(self.root).st_mtime, OLD)


def make_wide_tree(root, directories, files):
    """`directories` old directories below `root`, each with `files` old
    files; returns the paths of the files."""
    made = []
    for d in range(directories):
        directory = os.path.join(root, "verzeichnis-%04d" % d)
        os.mkdir(directory)
        made += harness.make_old_files(directory, files, OLD, "alte-datei-%04d.txt")
    return made


def make_nested_tree(directory, fan, depth, files):
    """Old directories `fan` wide and `depth` deep below `directory`, each
    with `files` old files."""
    for i in range(files):
        path = os.path.join(directory, "alte-datei-%02d.txt" % i)
        with open(path, "w"):
            pass
        os.utime(path, (OLD, OLD))
    if depth > 0:
        for k in range(fan):
            below = os.path.join(directory, "v%02d" % k)
            os.mkdir(below)
            make_nested_tree(below, fan, depth - 1, files)
            os.utime(below, (OLD, OLD))


class ResourcesOnThreadsTest(unittest.TestCase):
    """A pass on several threads keeps its promise when its resources run
    out: a reader that goes away, memory, descriptors."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def fresh_root(self):
        shutil.rmtree(self.root)
        os.mkdir(self.root)

    def test_a_reader_that_goes_away_leaves_few_deletions_unshown_on_eight_threads(self):
        import fcntl
        made = make_wide_tree(self.root, 200, 100)
        pipe_size = 65536
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, pipe_size)
        process = subprocess.Popen(
            harness.program_command(["--once", "--quiet", "--jobs", "8", "30", self.root]),
            env=harness.program_environment(), stdin=subprocess.DEVNULL, stdout=write_end,
            stderr=subprocess.PIPE)
        os.close(write_end)
        # The reader takes 300 000 bytes, not one more, and goes away.
        text = b""
        while len(text) < 300000:
            chunk = os.read(read_end, min(65536, 300000 - len(text)))
            if not chunk:
                break
            text += chunk
        os.close(read_end)
        errors = process.stderr.read().decode("utf-8")
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), -signal.SIGPIPE, errors)
        lines = text.decode("utf-8").split("\n")[:-1]
        shown = {LINE.match(line).group(2) for line in lines}
        gone = {p for p in made if not os.path.lexists(p)}
        self.assertTrue(0 < len(gone) < len(made))
        unshown = gone - shown
        # What the pipe held unread, the output's buffer and its held lines
        # (64 KB together), and one entry at hand per thread.
        line = max(len(l.encode("utf-8")) + 1 for l in lines)
        self.assertLessEqual(len(unshown) * line, pipe_size + 65536 + 8 * line,
                             "%d deletions without their line" % len(unshown))

    def test_a_stalled_reader_leaves_no_more_unshown_on_eight_threads_than_on_one(self):
        import fcntl
        unshown = {}
        for jobs in ("1", "8"):
            self.fresh_root()
            made = make_wide_tree(self.root, 200, 100)
            os.utime(self.root, (OLD, OLD))
            read_end, write_end = os.pipe()
            fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 65536)
            process = subprocess.Popen(
                harness.program_command(["--once", "--jobs", jobs, "30", self.root]),
                env=harness.program_environment(), stdin=subprocess.DEVNULL, stdout=write_end,
                stderr=subprocess.PIPE)
            os.close(write_end)
            try:
                # Nobody reads: once every thread waits, the pass stands.
                def stands():
                    waits = []
                    for task in os.listdir("/proc/%d/task" % process.pid):
                        with open("/proc/%d/task/%s/wchan" % (process.pid, task)) as f:
                            wchan = f.read()
                        waits.append(any(w in wchan for w in ("poll", "futex", "pipe")))
                    return all(waits)
                harness.poll(lambda: any(not os.path.lexists(p) for p in made) and stands(),
                             what="the pass to wait for the reader")
                process.send_signal(signal.SIGTERM)
                code = process.wait(timeout=30)
                errors = process.stderr.read().decode("utf-8")
                fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
                text = b""
                while True:
                    try:
                        chunk = os.read(read_end, 65536)
                    except BlockingIOError:
                        break
                    if not chunk:
                        break
                    text += chunk
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                process.stderr.close()
                os.close(read_end)
            self.assertEqual(code, -signal.SIGTERM, errors)
            shown = {match.group(2) for match in
                     (LINE.match(line) for line in text.decode("utf-8").split("\n"))
                     if match}
            gone = {p for p in made if not os.path.lexists(p)}
            unshown[jobs] = len(gone - shown)
        # The same bytes are held for the output either way; beyond them,
        # each of the other seven threads may have deleted its entry at
        # hand when the end came.
        self.assertLessEqual(unshown["8"], unshown["1"] + 7, unshown)

    def test_eight_threads_under_an_address_space_limit_show_every_deletion(self):
        with open(harness.binary(), "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build reserves more address space than the limit")
        import resource
        outcomes = set()
        for limit in range(5, 17):
            with self.subTest(megabytes=limit):
                self.fresh_root()
                made = make_wide_tree(self.root, 100, 50)
                os.utime(self.root, (OLD, OLD))

                def limit_memory(limit=limit):
                    resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))
                    resource.setrlimit(resource.RLIMIT_STACK, (262144, 262144))

                completed = subprocess.run(
                    harness.program_command(["--once", "--jobs", "8", "30", self.root]),
                    env=harness.program_environment(), stdin=subprocess.DEVNULL,
                    capture_output=True, preexec_fn=limit_memory, timeout=120)
                text = completed.stdout.decode("utf-8")
                errors = completed.stderr.decode("utf-8")
                gone = {p for p in made if not os.path.lexists(p)}
                if completed.returncode == 127 and not text:
                    outcomes.add("not loaded")  # the program's libraries do not fit
                    self.assertEqual(gone, set())
                    continue
                self.assertIn(completed.returncode, (0, 1), errors)
                if "Reserve" in errors:
                    # Refused before anything was done.
                    outcomes.add("refused")
                    self.assertEqual(completed.returncode, 1)
                    self.assertIn("es wird nichts gelöscht", errors)
                    self.assertEqual(text, "")
                    self.assertEqual(gone, set())
                    continue
                outcomes.add("ran")
                if completed.returncode == 1:
                    self.assertIn("Exception occured: std::bad_alloc", text)
                parts = text.split("-" * 80 + "\n")
                shown = set()
                if len(parts) > 2:
                    report = ("Exception occured: std::bad_alloc\n", "Program is terminated.\n")
                    lines = "".join(line for line in parts[2].splitlines(True)
                                    if line not in report)
                    shown = {p for p in parse_lines(lines, self) if p.endswith(".txt")}
                self.assertEqual(shown, gone)
        # The smallest limits that load the program refuse it; larger ones run.
        self.assertIn("refused", outcomes)
        self.assertIn("ran", outcomes)

    def test_memory_that_runs_out_ends_the_pass_in_order_on_many_threads(self):
        with open(harness.binary(), "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer build reserves more address space than the limit")
        import resource
        for limit in (120, 160, 200, 250, 300):
            with self.subTest(megabytes=limit):
                self.fresh_root()
                made = make_wide_tree(self.root, 200, 100)

                def limit_memory(limit=limit):
                    resource.setrlimit(resource.RLIMIT_AS, (limit << 20, limit << 20))

                completed = subprocess.run(
                    harness.program_command(["--once", "--jobs", "64", "30", self.root]),
                    env=harness.program_environment(), stdin=subprocess.DEVNULL,
                    capture_output=True, preexec_fn=limit_memory, timeout=120)
                text = completed.stdout.decode("utf-8")
                self.assertIn(completed.returncode, (0, 1), completed.stderr)
                if completed.returncode == 1:
                    self.assertIn("Exception occured: std::bad_alloc", text)
                pass_text = text.split("-" * 80 + "\n")[2]
                # The error report follows the pass's last line.
                pass_text = pass_text.split("Exception occured")[0]
                shown = {p for p in parse_lines(pass_text, self) if p.endswith(".txt")}
                gone = {p for p in made if not os.path.lexists(p)}
                self.assertEqual(shown, gone)

    def test_a_directory_that_cannot_be_opened_says_why(self):
        import resource
        directory = self.root
        for level in range(40):
            directory = os.path.join(directory, "v")
            os.mkdir(directory)
        with open(os.path.join(directory, "alte-datei.txt"), "w"):
            pass
        while directory != self.root:
            os.utime(directory, (OLD, OLD))
            directory = os.path.dirname(directory)

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (24, 24))

        completed = subprocess.run(
            harness.program_command(["--once", "--quiet", "30", self.root]),
            env=harness.program_environment(), stdin=subprocess.DEVNULL,
            capture_output=True, preexec_fn=few_descriptors, timeout=60)
        self.assertEqual(completed.returncode, 3)
        self.assertIn(MESSAGE + " (nicht geöffnet: Too many open files)",
                      completed.stdout.decode("utf-8").split("\n"))

    def test_few_descriptors_leave_what_one_thread_leaves_on_sixteen(self):
        import resource

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, 32))

        left = {}
        for jobs in ("1", "16"):
            self.fresh_root()
            make_nested_tree(self.root, 6, 4, 4)
            completed = subprocess.run(
                harness.program_command(["--once", "--quiet", "--jobs", jobs, "30", self.root]),
                env=harness.program_environment(), stdin=subprocess.DEVNULL,
                capture_output=True, preexec_fn=few_descriptors, timeout=120)
            self.assertEqual(completed.returncode, 0, completed.stdout[-2000:])
            left[jobs] = sorted(os.listdir(self.root))
        self.assertEqual(left["16"], left["1"])


class ColoursBackTest(unittest.TestCase):
    """After the program, the shell's text has the terminal's own colours."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-ends-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def after_colour(self, args, act=None, faketime=None):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(args, shell='"$@"; echo; echo DANACH', faketime=faketime, unset=("TMP",))
            if act:
                act(term)
            term.wait_for_text("DANACH", timeout=90)
            rows = term.screen()
            row = max(i for i, r in enumerate(rows) if r.startswith("DANACH")) + 1
            return [term.foreground(column, row) for column in range(1, 7)], rows

    def test_every_end_sets_the_colours_back(self):
        def key(term):
            term.wait_for_text("Noch 60", row=10)
            term.send_keys("x")

        def end_by(number):
            def act(term):
                term.wait_for_text("Noch 60", row=10)
                os.kill(term.program_pid(), number)
            return act
        cases = [
            ("abort ending", ["30", self.root], key, None),
            ("one pass", ["--once", "30", self.root], None, None),
            ("error report", ["30", self.root], end_by(signal.SIGSEGV), None),
            ("signal during the countdown", ["30", self.root], end_by(signal.SIGTERM), None),
            ("hangup during the countdown", ["30", self.root], end_by(signal.SIGHUP), None),
            ("signal after a pass", ["30", self.root],
             lambda term: (term.wait_for_text("Alle Dateien vor dem", timeout=60),
                           os.kill(term.program_pid(), signal.SIGTERM)),
             "@2026-03-15 13:55:00 x60"),
            ("no directory", ["30"], None, None),
            ("help", ["--help"], None, None),
        ]
        for name, args, act, faketime in cases:
            with self.subTest(name):
                colours, rows = self.after_colour(args, act, faketime=faketime)
                self.assertEqual(colours, [None] * 6, "\n".join(rows))


if __name__ == "__main__":
    unittest.main()
