"""Runs the built program in a real terminal (a private tmux server) or
without one, and reads back what a user would see.

The program is FEGAUS_BINARY. Screen positions are (column, row), counted
from 1 at the top left, as the program counts them. Nothing here sleeps for a
fixed time: every wait polls (every 50 ms) until its condition holds or its
timeout runs out.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unicodedata

POLL_SECONDS = 0.05
DEFAULT_TIMEOUT = 15.0
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
TERMINAL_TYPE = "tmux-256color"

# Terminal colour numbers (30 + n) back to the text palette order.
_PALETTE_OF_TERMINAL = {0: 0, 1: 4, 2: 2, 3: 6, 4: 1, 5: 5, 6: 3, 7: 7}

_TMUX_CONFIG = """\
set -g remain-on-exit on
set -g remain-on-exit-format ""
set -g history-limit 0
set -g default-terminal "%s"
""" % TERMINAL_TYPE


def binary():
    """Path of the program under test, from FEGAUS_BINARY."""
    path = os.environ.get("FEGAUS_BINARY")
    if not path:
        raise RuntimeError("FEGAUS_BINARY is not set (ctest sets it)")
    return os.path.abspath(path)


def poll(condition, timeout=DEFAULT_TIMEOUT, what="the condition"):
    """Calls `condition` every 50 ms until it returns a true value, which is
    returned; raises AssertionError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(POLL_SECONDS)


def program_environment(env=None, unset=()):
    """The environment the program runs with: this process's environment
    (without tmux's own variables), `env` set on top of it, the names in
    `unset` removed."""
    result = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
    result.update(env or {})
    for name in unset:
        result.pop(name, None)
    return result


def faketime_settings(faketime, environment=None):
    """Variables that run the program on a fake clock (libfaketime preloaded):
    `faketime` is a FAKETIME value such as '@2026-03-15 13:55:00 x300'. Only
    the program gets them, not the shell around it. An AddressSanitizer build
    accepts the preloaded library with verify_asan_link_order=0."""
    asan = (environment or os.environ).get("ASAN_OPTIONS", "")
    asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return {
        "LD_PRELOAD": FAKETIME_LIBRARY,
        "FAKETIME": faketime,
        "FAKETIME_DONT_RESET": "1",
        "NO_FAKE_STAT": "1",
        "ASAN_OPTIONS": asan,
    }


def program_command(args, faketime=None, environment=None):
    """The command line that starts the program with `args`, under faketime
    when `faketime` is given."""
    command = [binary()] + [str(a) for a in args]
    if faketime:
        settings = faketime_settings(faketime, environment)
        command = ["/usr/bin/env"] + ["%s=%s" % kv for kv in settings.items()] + command
    return command


def foreground_grid(capture):
    """Replays `tmux capture-pane -p -e` output and returns, for each row, the
    foreground of each cell in the text palette order (0-15; 8-15 for bold or
    bright), or None where no colour was set. tmux writes only the changes
    from one cell to the next, carried over from earlier rows, so the whole
    capture is replayed from the top."""
    grid = []
    foreground, bold = None, False
    for line in capture.split("\n"):
        cells = []
        i = 0
        while i < len(line):
            ch = line[i]
            if ch == "\x1b" and line[i + 1:i + 2] == "[":
                end = i + 2
                while end < len(line) and not ("@" <= line[end] <= "~"):
                    end += 1
                if line[end:end + 1] == "m":
                    foreground, bold = _apply_sgr(line[i + 2:end], foreground, bold)
                i = end + 1
                continue
            if ch == "\x1b":  # some other escape: skip its introducer
                i += 2
                continue
            width = _cell_width(ch)
            colour = None
            if foreground is not None:
                colour = foreground + 8 if bold and foreground < 8 else foreground
            cells.extend([colour] * width)
            i += 1
        grid.append(cells)
    return grid


def _apply_sgr(parameters, foreground, bold):
    codes = [int(p) if p.isdigit() else 0 for p in parameters.replace(":", ";").split(";")]
    i = 0
    while i < len(codes):
        code = codes[i]
        if code == 0:
            foreground, bold = None, False
        elif code == 1:
            bold = True
        elif code == 22:
            bold = False
        elif 30 <= code <= 37:
            foreground = _PALETTE_OF_TERMINAL[code - 30]
        elif code == 39:
            foreground = None
        elif 90 <= code <= 97:
            foreground = _PALETTE_OF_TERMINAL[code - 90] + 8
        elif code in (38, 48):
            # Extended colours: 38;5;n or 38;2;r;g;b (only the first 16 of
            # the 256 indexed colours have a palette number).
            if i + 2 < len(codes) and codes[i + 1] == 5:
                if code == 38:
                    n = codes[i + 2]
                    foreground = (_PALETTE_OF_TERMINAL[n % 8] + (8 if n >= 8 else 0)
                                  if n < 16 else -n)
                i += 2
            elif i + 1 < len(codes) and codes[i + 1] == 2:
                if code == 38:
                    foreground = -1
                i += 4
        i += 1
    return foreground, bold


def _cell_width(ch):
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


class TmuxTerminal:
    """One program run in a terminal of `columns` x `rows`, on a tmux server
    of its own. Use as a context manager, or call close()."""

    def __init__(self, columns=80, rows=25):
        self.columns = columns
        self.rows_count = rows
        self.directory = tempfile.mkdtemp(prefix="fegaus-e2e-")
        self.socket = os.path.join(self.directory, "tmux.sock")
        self.config = os.path.join(self.directory, "tmux.conf")
        with open(self.config, "w") as f:
            f.write(_TMUX_CONFIG)
        self.started = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _file(self, name):
        return os.path.join(self.directory, name)

    def tmux(self, *args):
        """Runs a tmux command on this terminal's server; returns its output."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("TMUX")}
        result = subprocess.run(["tmux", "-S", self.socket, "-f", self.config] + list(args),
                                capture_output=True, text=True, env=env, check=True)
        return result.stdout

    def start(self, args=(), env=None, unset=(), faketime=None, stdin=None, cwd=None,
              hold=False, resume_after_stop=False, shell=None):
        """Starts the program with `args` in the terminal.

        In the pane a small job-control shell (run_in_pane below) starts the
        program as the terminal's foreground process group, as an interactive
        shell does, so that Ctrl+C and Ctrl+Z reach it alone; it writes nothing
        to the terminal and leaves its settings alone. It records `stty -g`
        before and after the program, the exit code, and then the input left
        unread on the terminal (which a shell would read next).

        env, unset: changes to the environment (see program_environment).
        faketime: a FAKETIME value; the program runs on that fake clock.
        stdin: a path to read standard input from instead of the terminal.
        cwd: the working directory.
        hold: the program is started only when release() is called, so that
          keys can be typed first (wait_until_held() waits for that point).
        resume_after_stop: when the program stops (Ctrl+Z), `stty -g` is
          recorded (stty_stopped()), and after resume() the program is brought
          back to the foreground and continued, as `fg` does. Otherwise a
          stopped program counts as ended with 128 + SIGTSTP.
        shell: a bash command line around the program, which it names as
          "$@" (for example '"$@" | head -1'); the exit code is then the
          shell's, and program_pid() finds the program among its children."""
        environment = program_environment(env, unset)
        environment["TERM"] = TERMINAL_TYPE
        command = program_command(args, faketime, environment)
        if shell is not None:
            command = ["/bin/bash", "-c", shell, "fegaus-shell"] + command
        config = {
            "command": command,
            "environment": environment,
            "stdin": stdin,
            "cwd": cwd,
            "hold": hold,
            "resume_after_stop": resume_after_stop,
            "directory": self.directory,
        }
        config_path = self._file("run.json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        runner = [sys.executable, os.path.abspath(__file__), config_path]
        options = ["-d", "-s", "fegaus", "-x", str(self.columns), "-y", str(self.rows_count)]
        self.tmux("new-session", *options, "--", *runner)
        self.started = True

    def wait_until_held(self, timeout=DEFAULT_TIMEOUT):
        poll(lambda: os.path.exists(self._file("held")), timeout, "the shell to hold")

    def release(self):
        """Lets a held start go on to the program."""
        open(self._file("release"), "w").close()

    def wait_until_stopped(self, timeout=DEFAULT_TIMEOUT):
        """With resume_after_stop: waits until the program has stopped and the
        shell has recorded the terminal settings."""
        poll(lambda: os.path.exists(self._file("stopped")), timeout, "the program to stop")

    def stty_stopped(self):
        """`stty -g` while the program was stopped (after wait_until_stopped)."""
        with open(self._file("stty-stopped")) as f:
            return f.read().strip()

    def resume(self):
        """Lets the shell bring the stopped program back with `fg`."""
        open(self._file("resume"), "w").close()

    def terminal_settings(self):
        """`stty -g` of the terminal now, read from outside."""
        tty = self.tmux("display", "-p", "-t", "fegaus", "#{pane_tty}").strip()
        return subprocess.run(["stty", "-g", "-F", tty], capture_output=True, text=True,
                              check=True).stdout.strip()

    def send_keys(self, text):
        """Types `text` literally into the terminal."""
        self.tmux("send-keys", "-t", "fegaus", "-l", "--", text)

    def send_key_names(self, *names):
        """Presses keys by tmux name, such as "C-c" or "Enter"."""
        self.tmux("send-keys", "-t", "fegaus", *names)

    def screen(self):
        """The screen's rows as text, trailing blanks removed; index 0 is row 1."""
        lines = self.tmux("capture-pane", "-p", "-t", "fegaus").split("\n")
        lines = lines[:self.rows_count]
        return lines + [""] * (self.rows_count - len(lines))

    def row(self, row):
        """Row `row` (from 1) as text, trailing blanks removed."""
        return self.screen()[row - 1]

    def cursor(self):
        """The cursor as (column, row), from 1 at the top left. tmux reports a
        wrap that is still pending as column 81 on an 80-column screen."""
        x, y = self.tmux("display", "-p", "-t", "fegaus", "#{cursor_x},#{cursor_y}").split(",")
        return int(x) + 1, int(y) + 1

    def foregrounds(self):
        """The foreground colour of every cell: foregrounds()[row - 1][column - 1]
        is 0-15 in text palette order, or None where no colour was set. Rows are
        as long as their text (trailing blanks cut)."""
        capture = self.tmux("capture-pane", "-p", "-e", "-t", "fegaus")
        return foreground_grid(capture)[:self.rows_count]

    def foreground(self, column, row):
        cells = self.foregrounds()[row - 1]
        return cells[column - 1] if column <= len(cells) else None

    def wait_for_text(self, text, row=None, timeout=DEFAULT_TIMEOUT):
        """Waits until `text` is on the screen (on row `row` when given);
        returns the screen rows."""
        def found():
            rows = self.screen()
            where = [rows[row - 1]] if row is not None else rows
            return rows if any(text in r for r in where) else None
        where = " on row %d" % row if row is not None else ""
        try:
            return poll(found, timeout, repr(text) + where)
        except AssertionError as e:
            raise AssertionError("%s; screen:\n%s" % (e, "\n".join(self.screen())))

    def wait_for_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end; returns its exit code (128 + n for an
        end by signal n, as the shell reports it)."""
        path = self._file("rc")
        try:
            poll(lambda: os.path.exists(path), timeout, "the program to end")
        except AssertionError as e:
            raise AssertionError("%s; screen:\n%s" % (e, "\n".join(self.screen())))
        with open(path) as f:
            return int(f.read())

    def exited(self):
        return os.path.exists(self._file("rc"))

    def program_pid(self, timeout=DEFAULT_TIMEOUT):
        """The process id of the program, once it runs the program's binary."""
        target = os.path.realpath(binary())

        def runs_program(pid):
            try:
                return os.path.realpath("/proc/%d/exe" % pid) == target
            except OSError:
                return False

        def find():
            try:
                with open(self._file("pid")) as f:
                    pid = int(f.read())
            except (OSError, ValueError):
                return None
            if runs_program(pid):
                return pid
            # Started by a shell (start(shell=...)): one of its children.
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        parent = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    continue
                if parent == pid and runs_program(int(entry)):
                    return int(entry)
            return None
        return poll(find, timeout, "the program's process")

    def stty_before(self):
        """`stty -g` of the terminal before the program started."""
        with open(self._file("stty-before")) as f:
            return f.read().strip()

    def stty_after(self):
        """`stty -g` of the terminal after the program ended (after wait_for_exit)."""
        with open(self._file("stty-after")) as f:
            return f.read().strip()

    def pending_input(self):
        """Bytes left unread on the terminal when the program ended (after
        wait_for_exit)."""
        with open(self._file("pending"), "rb") as f:
            return f.read()

    def close(self):
        """Ends the tmux server and with it a program still running (a hangup,
        as when a terminal window is closed), and removes the run's files."""
        if self.started:
            try:
                self.tmux("kill-server")
            except subprocess.CalledProcessError:
                pass
            try:
                with open(self._file("pid")) as f:
                    pid = int(f.read())
            except (OSError, ValueError):
                pid = None
            if pid is not None:
                _end_program(pid)
        subprocess.run(["rm", "-rf", "--", self.directory], check=False)


def _end_program(pid, timeout=5.0):
    """Makes sure that the program's process `pid` (not necessarily a child of
    ours) is gone, and removes what libfaketime leaves behind for it."""
    target = os.path.realpath(binary())

    def gone():
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
            return os.path.realpath("/proc/%d/exe" % pid) != target
        except OSError:
            return True
    try:
        poll(gone, timeout, "process %d to end" % pid)
    except AssertionError:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        poll(gone, timeout, "process %d to end after SIGKILL" % pid)
    remove_faketime_leftovers(pid)


def remove_faketime_leftovers(pid):
    """libfaketime leaves its shared memory and semaphore behind even on a
    normal exit; a later process with the same pid would trip over them."""
    for name in ("faketime_shm_%d" % pid, "sem.faketime_sem_%d" % pid):
        try:
            os.unlink(os.path.join("/dev/shm", name))
        except OSError:
            pass


class PlainRun:
    """The program run without a terminal: standard input from /dev/null (or
    a given path), standard output and standard error to files."""

    def __init__(self, args=(), env=None, unset=(), faketime=None, stdin="/dev/null", cwd=None):
        self.directory = tempfile.mkdtemp(prefix="fegaus-plain-")
        environment = program_environment(env, unset)
        command = program_command(args, faketime, environment)
        self._out = open(os.path.join(self.directory, "stdout"), "wb")
        self._err = open(os.path.join(self.directory, "stderr"), "wb")
        with open(stdin, "rb") as source:
            self.process = subprocess.Popen(command, stdin=source, stdout=self._out,
                                            stderr=self._err, env=environment, cwd=cwd)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def output(self):
        """Everything the program has written to standard output so far."""
        with open(os.path.join(self.directory, "stdout"), "rb") as f:
            return f.read()

    def errors(self):
        with open(os.path.join(self.directory, "stderr"), "rb") as f:
            return f.read()

    def wait_for_output(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until standard output holds `text` (str, UTF-8); returns the
        output."""
        data = text.encode()
        try:
            return poll(lambda: self.output() if data in self.output() else None, timeout,
                        repr(text) + " in the output")
        except AssertionError as e:
            raise AssertionError("%s; output:\n%s" % (e, self.output().decode(errors="replace")))

    def wait_for_exit(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end; returns its exit code (negative for an
        end by signal, as subprocess reports it)."""
        poll(lambda: self.process.poll() is not None, timeout, "the program to end")
        return self.process.returncode

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        _end_program(self.process.pid)
        self._out.close()
        self._err.close()
        subprocess.run(["rm", "-rf", "--", self.directory], check=False)


def make_old_files(directory, count, when, name="alte-datei-%05d.txt"):
    """Makes `count` empty files in `directory`, dated `when` as the
    directory itself afterwards; returns their paths in order."""
    paths = []
    for i in range(count):
        path = os.path.join(directory, name % i)
        with open(path, "w"):
            pass
        os.utime(path, (when, when))
        paths.append(path)
    os.utime(directory, (when, when))
    return paths


def run_without_terminal(args=(), env=None, unset=(), faketime=None, stdin="/dev/null",
                         cwd=None, timeout=DEFAULT_TIMEOUT):
    """Runs the program to its end without a terminal; returns
    (exit code, standard output bytes, standard error bytes)."""
    with PlainRun(args, env, unset, faketime, stdin, cwd) as run:
        code = run.wait_for_exit(timeout)
        return code, run.output(), run.errors()


def run_in_pane(config_path):
    """The job-control shell in the pane: runs the program as the terminal's
    foreground job and records what TmuxTerminal reads back. Standard input
    is the pane's terminal."""
    with open(config_path) as f:
        config = json.load(f)
    directory = config["directory"]

    def path(name):
        return os.path.join(directory, name)

    def record(name, data):
        with open(path(name) + ".new", "wb") as f:
            f.write(data)
        os.rename(path(name) + ".new", path(name))

    def stty():
        return subprocess.run(["stty", "-g"], stdin=0, capture_output=True).stdout

    def wait_for_file(name):
        while not os.path.exists(path(name)):
            time.sleep(POLL_SECONDS)

    # Handing the terminal back and forth from a background group would stop
    # this process otherwise.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    record("stty-before", stty())
    if config["hold"]:
        record("held", b"")
        wait_for_file("release")

    def child_setup():
        # Python ignores SIGPIPE; a shell's job gets the default.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        os.setpgid(0, 0)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        if config["stdin"] is not None:
            fd = os.open(config["stdin"], os.O_RDONLY)
            os.dup2(fd, 0)
            os.close(fd)

    pid = os.fork()
    if pid == 0:
        try:
            child_setup()
            if config["cwd"] is not None:
                os.chdir(config["cwd"])
            os.execve(config["command"][0], config["command"], config["environment"])
        finally:
            os._exit(127)
    record("pid", str(pid).encode())

    # Closing the terminal ends the job, as an interactive shell passes the
    # hangup on to its jobs.
    def hang_up(signal_number, frame):
        for job_signal in (signal.SIGHUP, signal.SIGCONT):
            try:
                os.killpg(pid, job_signal)
            except OSError:
                pass
        os._exit(128 + signal_number)
    signal.signal(signal.SIGHUP, hang_up)
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass  # the child did it already, or has exec'd
    try:
        os.tcsetpgrp(0, pid)
    except OSError:
        pass
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if os.WIFSTOPPED(status):
            os.tcsetpgrp(0, os.getpgrp())
            if not config["resume_after_stop"]:
                code = 128 + os.WSTOPSIG(status)
                break
            record("stty-stopped", stty())
            record("stopped", b"")
            wait_for_file("resume")
            os.unlink(path("resume"))
            os.unlink(path("stopped"))
            os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
            continue
        code = os.waitstatus_to_exitcode(status)
        code = 128 - code if code < 0 else code
        break
    os.tcsetpgrp(0, os.getpgrp())
    record("stty-after", stty())
    # Read what is queued without waiting: non-canonical, VMIN 0, VTIME 0.
    attributes = termios.tcgetattr(0)
    attributes[3] &= ~termios.ICANON
    attributes[6][termios.VMIN] = 0
    attributes[6][termios.VTIME] = 0
    termios.tcsetattr(0, termios.TCSANOW, attributes)
    record("pending", os.read(0, 4096))
    record("rc", str(code).encode())


if __name__ == "__main__":
    run_in_pane(sys.argv[1])
