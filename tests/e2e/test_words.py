"""The shell's words as they are, words that are refused, and directories
that a one-shot run cannot list: each case runs the built program on real
trees and checks what is left, the exit code and standard error."""

import os
import pty
import pwd
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import harness

OLD = time.mktime((2020, 1, 1, 12, 0, 0, 0, 0, -1))
SHORT_USAGE = "Aufruf: fegaus [--once] [--dry-run] [TAGE] [VERZEICHNIS]"


def make_old_file(path):
    with open(path, "w") as f:
        f.write("old")
    os.utime(path, (OLD, OLD))


def present(paths):
    return {p for p in paths if os.path.lexists(p)}


class WordsTestCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fegaus-words-")
        self.addCleanup(shutil.rmtree, self.base, True)
        # TMP holds an old file too: a run that fell back to it would show.
        self.tmp = os.path.join(self.base, "tmp")
        os.mkdir(self.tmp)
        make_old_file(os.path.join(self.tmp, "alt"))

    def run_program(self, args, cwd=None):
        return harness.run_without_terminal(args, env={"TMP": self.tmp}, cwd=cwd)

    def make_directories(self, names):
        """One directory per name, each with an old file "alt"; returns the
        paths of those files."""
        files = [os.path.join(self.tmp, "alt")]
        for name in names:
            os.mkdir(os.path.join(self.base, name))
            files.append(os.path.join(self.base, name, "alt"))
            make_old_file(files[-1])
        return files


class WordsAsTheyAreTest(WordsTestCase):
    NAMES = ["v", "v>w", "x", 'x" y', "p", "p|q", "l", "l<m", '"q"', "a b", "-d"]

    def test_characters_of_a_name_never_change_the_directory(self):
        files = self.make_directories(self.NAMES)
        for name in ["v>w", 'x" y', "p|q", "l<m", '"q"', "a b"]:
            for relative in [False, True]:
                with self.subTest(name=name, relative=relative):
                    target = os.path.join(self.base, name, "alt")
                    word = name if relative else os.path.join(self.base, name)
                    code, output, errors = self.run_program(["--once", "30", word],
                                                            cwd=self.base)
                    self.assertEqual((code, errors), (0, b""))
                    self.assertEqual(present(files), set(files) - {target})
                    self.assertIn("alt   %s/alt" % word, output.decode("utf-8"))
                    make_old_file(target)
        # A name beginning with "-" after "--".
        code, _, errors = self.run_program(["--once", "--", "30", "-d"], cwd=self.base)
        self.assertEqual((code, errors), (0, b""))
        self.assertFalse(os.path.exists(os.path.join(self.base, "-d", "alt")))

    def test_an_empty_age_word_keeps_the_default(self):
        files = self.make_directories(["d"])
        code, output, errors = self.run_program(["--once", "", os.path.join(self.base, "d")])
        self.assertEqual((code, errors), (0, b""))
        self.assertIn("die älter als 30 Tage", output.decode("utf-8"))
        self.assertEqual(present(files), {files[0]})

    def test_a_negative_age_stays_an_age(self):
        files = self.make_directories(["d"])
        code, output, errors = self.run_program(["--once", "-5", os.path.join(self.base, "d")])
        self.assertEqual((code, errors), (0, b""))
        self.assertIn("die älter als -5 Tage", output.decode("utf-8"))
        self.assertEqual(present(files), {files[0]})


class RefusedWordsTest(WordsTestCase):
    def test_words_that_cannot_be_taken_are_refused_and_nothing_is_deleted(self):
        files = self.make_directories(["d", "e"])
        d = os.path.join(self.base, "d")
        e = os.path.join(self.base, "e")
        cases = [
            (["--once", "365d", d], "365d"),
            (["--once", d], d),  # the first word is the age
            (["--once", "7>", d], "7>"),
            (["--once", "32508", d], "32508"),
            # Numbers that wrap round into a day count: -1, -1, 30, 25536.
            (["--once", "4294967295", d], "4294967295"),
            (["--once", "$FFFFFFFF", d], "$FFFFFFFF"),
            (["--once", "4294967326", d], "4294967326"),
            (["--once", "-40000", d], "-40000"),
            (["--once", "-65537", d], "-65537"),
            (["--once", "$7F00", d], "$7F00"),
            (["--once", " ", d], " "),
            (["--once", "-n", d], "-n"),
            (["--once", "-dry-run", d], "-dry-run"),
            (["--once", "30", d, e], e),
            (["--once", "30", d, ""], ""),
            (["30", d, e], e),  # resident too: refused before any countdown
            (["--once", "--bogus", "30", d], "--bogus"),
        ]
        for args, word in cases:
            with self.subTest(args=args):
                code, output, errors = self.run_program(args, cwd=self.base)
                self.assertEqual(code, 2)
                self.assertEqual(output, b"")
                message = errors.decode("utf-8")
                self.assertIn('"%s"' % word, message)
                self.assertIn(SHORT_USAGE, message)
                self.assertEqual(present(files), set(files))

    def test_dash_h_shows_the_help(self):
        files = self.make_directories(["d"])
        code, output, errors = self.run_program(["-h"])
        self.assertEqual((code, errors), (0, b""))
        self.assertTrue(output.decode("utf-8").startswith("Aufruf: fegaus"))
        self.assertEqual(present(files), set(files))


class DirectoryProblemTest(WordsTestCase):
    def test_once_on_a_directory_it_cannot_list_fails_with_the_reason(self):
        self.make_directories(["d"])
        cases = [
            ("missing", "No such file or directory"),
            ("d/alt", "Not a directory"),
            ("d/alt/x", "Not a directory"),
        ]
        for name, reason in cases:
            with self.subTest(name=name):
                code, output, errors = self.run_program(
                    ["--once", "30", os.path.join(self.base, name)])
                self.assertEqual(code, 1)
                self.assertIn(reason, errors.decode("utf-8"))
                self.assertIn(os.path.join(self.base, name), errors.decode("utf-8"))
                self.assertNotIn("gelöscht\n", output.decode("utf-8").replace(
                    "werden jetzt gelöscht\n", ""))
        self.assertTrue(os.path.exists(os.path.join(self.base, "d", "alt")))
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "alt")))

    def test_kernel_file_systems_are_refused(self):
        # A dry run: were the refusal to fail, still nothing would go.
        for directory in ["/proc", "/sys", "/dev", "/dev/pts", "/proc/self/fd"]:
            if not os.path.isdir(directory):
                continue
            if directory == "/dev" and os.stat("/dev").st_dev == os.stat("/").st_dev:
                continue  # a plain /dev directory (some containers)
            with self.subTest(directory=directory):
                code, output, errors = self.run_program(["--dry-run", "--once", "-1", directory])
                self.assertEqual(code, 1)
                self.assertIn("Dateisystem des Kernels", errors.decode("utf-8"))
                text = output.decode("utf-8")
                self.assertIn("In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen", text)
                self.assertNotIn("Probelauf", text)


class BellTest(WordsTestCase):
    def run_with_error_terminal(self, args):
        """Runs the program with standard output to a file and standard error
        to a terminal (a pty); returns (exit code, output, what reached the
        terminal)."""
        master, slave = pty.openpty()
        out_path = os.path.join(self.base, "out")
        try:
            with open(out_path, "wb") as out:
                process = subprocess.run(
                    [harness.binary()] + args, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=slave, env=harness.program_environment({"TERM": "xterm"}), timeout=60)
            os.close(slave)
            slave = -1
            received = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO once the terminal's last user is gone
                    break
                if not chunk:
                    break
                received += chunk
        finally:
            if slave >= 0:
                os.close(slave)
            os.close(master)
        with open(out_path, "rb") as f:
            return process.returncode, f.read(), received

    def test_the_bell_goes_to_standard_error_when_only_that_is_a_terminal(self):
        self.make_directories(["d"])
        code, output, terminal = self.run_with_error_terminal(
            ["--once", "30", os.path.join(self.base, "d")])
        self.assertEqual(code, 0)
        self.assertEqual(terminal, b"\a")
        self.assertNotIn(b"\a", output)
        self.assertNotIn(b"\x1b", output)

    def test_no_bell_without_a_terminal(self):
        self.make_directories(["d"])
        code, output, errors = self.run_program(["--once", "30", os.path.join(self.base, "d")])
        self.assertEqual((code, errors), (0, b""))
        self.assertNotIn(b"\a", output)


def nobody():
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        return None
    return user if user.pw_uid != os.geteuid() else None


def as_user(user, command, **kwargs):
    """Runs `command` as `user` (setpriv from util-linux)."""
    return subprocess.run(["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                           "--clear-groups", "--"] + command, **kwargs)


@unittest.skipUnless(os.geteuid() == 0 and nobody() and shutil.which("setpriv"),
                     "needs root, a user nobody and setpriv")
class OtherUserTest(WordsTestCase):
    def setUp(self):
        super().setUp()
        os.chmod(self.base, 0o755)
        self.user = nobody()

    def test_a_link_planted_by_another_user_is_not_followed(self):
        target = os.path.join(self.base, "target")
        os.mkdir(target)
        make_old_file(os.path.join(target, "alt"))
        pub = os.path.join(self.base, "pub")
        os.mkdir(pub)
        os.chmod(pub, 0o1777)
        planted = os.path.join(pub, "scratch")
        as_user(self.user, ["ln", "-s", target, planted], check=True)
        self.assertEqual(os.lstat(planted).st_uid, self.user.pw_uid)

        code, output, errors = self.run_program(["--once", "30", planted])
        self.assertEqual(code, 1)
        self.assertIn("symbolischen Link eines anderen Benutzers", errors.decode("utf-8"))
        self.assertTrue(os.path.exists(os.path.join(target, "alt")))

        # A link that root made to its own scratch directory keeps working.
        own = os.path.join(self.base, "own")
        os.symlink(target, own)
        code, output, errors = self.run_program(["--once", "30", own])
        self.assertEqual((code, errors), (0, b""))
        self.assertFalse(os.path.exists(os.path.join(target, "alt")))

    def test_a_directory_the_user_cannot_read_fails_with_the_reason(self):
        private = os.path.join(self.base, "private")
        os.mkdir(private, 0o700)
        make_old_file(os.path.join(private, "alt"))
        program = os.path.join(self.base, "fegaus")
        shutil.copy(harness.binary(), program)
        os.chmod(program, 0o755)
        result = as_user(self.user, [program, "--once", "30", private], capture_output=True,
                         stdin=subprocess.DEVNULL,
                         env=harness.program_environment({"TMP": self.tmp}))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Permission denied", result.stderr.decode("utf-8"))
        self.assertTrue(os.path.exists(os.path.join(private, "alt")))


if __name__ == "__main__":
    unittest.main()
