"""The options on real trees: --help, --version and unknown options delete
nothing; --once runs one pass as a scheduled job would; --dry-run shows the
lines of a real pass and leaves the tree as it was, byte for byte and time
for time; NO_COLOR turns the colours off."""

import hashlib
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness

RULE_80 = "-" * 80
OLD = time.mktime((2020, 1, 1, 12, 0, 0, 0, 0, -1))
OLD_DATE = "01.01.2020"
NOT_REMOVED = "Verzeichnis kann noch nicht gelöscht werden"
CONFIG_TEXT = "In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen"
REAL_REPORT = [
    re.compile(r"^Letzte Löschaktion am \d\d\.\d\d\.\d{4} um \d\d:\d\d$"),
    re.compile(r"^Alle Dateien vor dem \d\d\.\d\d\.\d{4} wurden gelöscht$"),
    re.compile(r"^[\d.]+ Dateie?n? und [\d.]+ Verzeichniss?e? gelöscht, "
               r"[\d.]+(,\d)? [KMGT]?B(ytes?)? frei; [\d.]+ nicht gelöscht, [\d.]+ Fehler$"),
]
DRY_REPORT = [
    re.compile(r"^Probelauf am \d\d\.\d\d\.\d{4} um \d\d:\d\d, nichts wurde gelöscht$"),
    re.compile(r"^Alle Dateien vor dem \d\d\.\d\d\.\d{4} würden gelöscht$"),
    re.compile(r"^[\d.]+ Dateie?n? und [\d.]+ Verzeichniss?e? würden gelöscht, "
               r"[\d.]+(,\d)? [KMGT]?B(ytes?)? frei; [\d.]+ nicht gelöscht, [\d.]+ Fehler$"),
]
# Why the old entries of build_tree that stay are not deleted.
REASONS = {".hidden_old": "Verzeichnis", "readonly_old": "schreibgeschützt",
           "keeper/ro": "schreibgeschützt",
           "devdir/null": "Gerätedatei"}


def set_old(path):
    os.utime(path, (OLD, OLD), follow_symlinks=False)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def build_tree(root, outside):
    """Fills `root` with old and new entries of every kind. `outside` is a
    directory beside the tree that its links point into. Returns the paths
    (relative to `root`) that a pass keeps, and the expected entry lines as
    (relative path, is a subdirectory)."""
    def p(relative):
        return os.path.join(root, relative)

    for d in ["olddir/sub", "mixed", "newdir", ".hidden_old", "deep/mid", "keeper", "sockdir",
              "devdir"]:
        os.makedirs(p(d))
    for f in ["old.txt", "olddir/f", "olddir/sub/g", "mixed/stale", "deep/stale2",
              "newdir/ancient", ".hidden_old/x", "readonly_old", "keeper/ro"]:
        write(p(f), "old " + f)
    for f in ["new.txt", "mixed/fresh", "deep/mid/leaf_new"]:
        write(p(f), "new " + f)
    os.chmod(p("readonly_old"), 0o444)
    os.chmod(p("keeper/ro"), 0o444)
    write(os.path.join(outside, "target"), "outside")
    set_old(os.path.join(outside, "target"))
    os.symlink(os.path.join(outside, "target"), p("link_old"))
    os.symlink(outside, p("link_dir"))
    os.mkfifo(p("fifo_old"))
    # A socket that nothing is bound to any more goes like a file.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(p("sockdir/sock"))
    kept = {".", "new.txt", "mixed", "mixed/fresh", "newdir", "newdir/ancient", ".hidden_old",
            ".hidden_old/x", "readonly_old", "deep", "deep/mid", "deep/mid/leaf_new", "keeper",
            "keeper/ro"}
    lines = [("old.txt", False), ("olddir", True), ("olddir/f", False), ("olddir/sub", True),
             ("olddir/sub/g", False), ("mixed", True), ("mixed/stale", False),
             (".hidden_old", False), ("readonly_old", False), ("deep", True),
             ("deep/stale2", False), ("deep/mid", True), ("keeper", True), ("keeper/ro", False),
             ("sockdir", True), ("sockdir/sock", False), ("link_old", False),
             ("link_dir", False), ("fifo_old", False), ("devdir", True)]
    try:
        os.mknod(p("devdir/null"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
        kept |= {"devdir", "devdir/null"}
        lines.append(("devdir/null", False))
    except OSError:
        pass  # no CAP_MKNOD here: devdir is empty and goes
    # Deepest first, so that setting a child's times leaves its parent's alone.
    for relative in sorted(set(r for r, _ in lines) | {"newdir/ancient", ".hidden_old/x"},
                           key=lambda r: -r.count("/")):
        set_old(p(relative))
    return kept, lines


def expected_lines(root, lines):
    result = []
    for relative, is_directory in lines:
        name = os.path.basename(relative)
        path = os.path.join(root, relative)
        if is_directory:
            result.append("%s    %s   %s     (Unterverzeichnis)" % (OLD_DATE, name, path))
        else:
            mark = "(nicht gelöscht: %s)" % REASONS[relative] if relative in REASONS else ""
            result.append("%s    %s   %s  %s" % (OLD_DATE, name, path, mark))
    return result


def snapshot(root):
    """Everything below `root` and `root` itself, by relative path: type and
    mode, size, contents (a link's target), mtime, atime and ctime. Read
    without setting any access time (O_NOATIME: the tree is ours), except a
    link's, which reading its target sets: a link's atime is left out."""
    result = {}

    def record(dir_fd, name, relative):
        st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        content = None
        atime = st.st_atime_ns
        if stat.S_ISREG(st.st_mode):
            fd = os.open(name, os.O_RDONLY | os.O_NOATIME | os.O_NOFOLLOW, dir_fd=dir_fd)
            with os.fdopen(fd, "rb") as f:
                content = hashlib.sha256(f.read()).hexdigest()
        elif stat.S_ISLNK(st.st_mode):
            content = os.readlink(name, dir_fd=dir_fd)
            atime = None
        result[relative] = (st.st_mode, st.st_size, content, st.st_mtime_ns, atime,
                            st.st_ctime_ns)
        if stat.S_ISDIR(st.st_mode):
            fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_NOATIME,
                         dir_fd=dir_fd)
            try:
                for entry in os.scandir(fd):
                    child = entry.name if relative == "." else relative + "/" + entry.name
                    record(fd, entry.name, child)
            finally:
                os.close(fd)

    parent = os.open(os.path.dirname(root), os.O_RDONLY | os.O_DIRECTORY)
    try:
        record(parent, os.path.basename(root), ".")
    finally:
        os.close(parent)
    return result


def split_output(text):
    """(header lines, entry lines, report lines) of a --once run's plain
    output: the header holds two rules, the entries stand between its last
    one and the report's first."""
    lines = text.split("\n")
    header_end = lines.index(RULE_80, lines.index(RULE_80) + 1) + 1
    report_start = lines.index(RULE_80, header_end)
    return lines[:header_end], [l for l in lines[header_end:report_start] if l], lines[report_start:]


def report_texts(report):
    return [l for l in report if l and l != RULE_80]


def faketime_now(speed):
    return time.strftime("@%Y-%m-%d %H:%M:%S x" + str(speed))


class TreeTestCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fegaus-options-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "tree")
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.root)
        os.mkdir(self.outside)

    def build(self):
        return build_tree(self.root, self.outside)


class InformationAndRefusalTest(TreeTestCase):
    def test_help_shows_the_german_usage_and_deletes_nothing(self):
        self.build()
        before = snapshot(self.root)
        code, output, errors = harness.run_without_terminal(["--help", "0", self.root],
                                                            env={"TMP": self.root})
        self.assertEqual(code, 0)
        self.assertEqual(errors, b"")
        text = output.decode("utf-8")
        self.assertTrue(text.startswith("Aufruf: fegaus [OPTIONEN] [TAGE] [VERZEICHNIS]\n"), text)
        for option in ["--once", "--dry-run", "--help", "--version"]:
            self.assertIn("  " + option + " ", text)
        self.assertNotIn("\x1b", text)
        self.assertEqual(snapshot(self.root), before)

    def test_version_shows_one_line(self):
        code, output, errors = harness.run_without_terminal(["--version"])
        self.assertEqual(code, 0)
        self.assertEqual(errors, b"")
        self.assertRegex(output.decode("utf-8"), r"^fegaus \d+\.\d+\.\d+\n$")

    def test_unknown_option_is_refused_and_nothing_is_touched(self):
        self.build()
        before = snapshot(self.root)
        cases = [
            (["--dryrun", "30", self.root], "--dryrun"),
            (["30", self.root, "--dryrun"], "--dryrun"),
            (["--once", "--Once", "30", self.root], "--Once"),
            (["--help", "--halp"], "--halp"),
        ]
        for args, word in cases:
            with self.subTest(args=args):
                code, output, errors = harness.run_without_terminal(args, env={"TMP": self.root})
                self.assertEqual(code, 2)
                self.assertEqual(output, b"")
                message = errors.decode("utf-8")
                self.assertIn('"%s"' % word, message)
                self.assertIn("fegaus --help", message)
                self.assertEqual(snapshot(self.root), before)

    def test_double_dash_lets_a_directory_name_begin_with_two_dashes(self):
        directory = os.path.join(self.base, "--scratch")
        os.mkdir(directory)
        write(os.path.join(directory, "alt.txt"), "x")
        set_old(os.path.join(directory, "alt.txt"))
        code, _, errors = harness.run_without_terminal(["--once", "30", "--scratch"],
                                                       cwd=self.base)
        self.assertEqual((code, os.listdir(directory)), (2, ["alt.txt"]))
        self.assertIn('"--scratch"', errors.decode("utf-8"))

        code, output, errors = harness.run_without_terminal(["--once", "--", "30", "--scratch"],
                                                            cwd=self.base)
        self.assertEqual((code, errors), (0, b""))
        self.assertEqual(os.listdir(directory), [])
        _, entries, _ = split_output(output.decode("utf-8"))
        self.assertEqual(entries, ["%s    alt.txt   --scratch/alt.txt  " % OLD_DATE])


class OnceTest(TreeTestCase):
    def test_once_without_a_terminal_deletes_what_a_resident_pass_deletes(self):
        kept, lines = self.build()
        code, output, errors = harness.run_without_terminal(["--once", "30", self.root])
        self.assertEqual((code, errors), (0, b""))
        self.assertEqual(set(snapshot(self.root)), kept)
        self.assertEqual(os.listdir(self.outside), ["target"], "no link was followed")
        self.assertNotIn(b"\x1b", output)
        self.assertNotIn(b"\r", output)
        text = output.decode("utf-8")
        self.assertNotIn("Noch ", text, "no countdown")
        header, entries, report = split_output(text)
        self.assertIn("Alle Dateien im Verzeichnis %s/*.*," % self.root, header)
        not_removed = sum(1 for d in ["mixed", "deep", "deep/mid", "keeper", "devdir"]
                          if d in kept)
        self.assertEqual(sorted(entries),
                         sorted(expected_lines(self.root, lines) + [NOT_REMOVED] * not_removed))
        texts = report_texts(report)
        self.assertEqual(len(texts), len(REAL_REPORT), report)
        for pattern, line in zip(REAL_REPORT, texts):
            self.assertRegex(line, pattern)
        files = [r for r, is_directory in lines if not is_directory]
        stayed = sum(1 for r in files if r in REASONS)
        directories = sum(1 for _, is_directory in lines if is_directory)
        self.assertEqual(texts[2], "%d Dateien und %d Verzeichnisse gelöscht, %s; %d nicht gelöscht, "
                         "0 Fehler"
                         % (len(files) - stayed, directories - not_removed,
                            texts[2].split(", ")[1].split(";")[0], stayed + not_removed))
        self.assertEqual(report[-2:], [RULE_80, ""], "the report ends the output")

        # The same tree, purged by the resident program's first pass.
        resident_root = os.path.join(self.base, "resident")
        resident_outside = os.path.join(self.base, "resident-outside")
        os.mkdir(resident_root)
        os.mkdir(resident_outside)
        build_tree(resident_root, resident_outside)
        with harness.PlainRun(["30", resident_root], faketime=faketime_now(120)) as run:
            resident = run.wait_for_output(" Fehler\n\n%s\n" % RULE_80, timeout=60)
        self.assertEqual(set(snapshot(resident_root)), kept)
        # Its output has the countdown between the header and the entries.
        resident_entries = resident.decode("utf-8").split(RULE_80 + "\n")[2].split("\n")
        self.assertEqual(sorted(l.replace(resident_root, self.root) for l in resident_entries
                                if l and not l.startswith("Noch ")),
                         sorted(entries))

    def test_once_without_a_directory_ends_with_the_configuration_message(self):
        code, output, errors = harness.run_without_terminal(["--once"], unset=["TMP", "TMPDIR"])
        self.assertEqual(code, 2)
        self.assertIn("weder als Wort noch in TMP oder TMPDIR", errors.decode("utf-8"))
        text = output.decode("utf-8")
        self.assertIn(CONFIG_TEXT, text)
        self.assertNotIn("Noch ", text)
        self.assertNotIn("Löschaktion", text)


class DryRunTest(TreeTestCase):
    def test_dry_run_changes_nothing_and_shows_the_lines_of_the_real_pass(self):
        kept, _ = self.build()
        dry, real = self.dry_then_real()
        self.assertEqual(set(snapshot(self.root)), kept, "the real pass deletes")
        dry_header, dry_entries, dry_report = dry
        real_header, real_entries, real_report = real
        self.assertEqual(dry_header, real_header)
        self.assertEqual(dry_entries, real_entries)
        self.assertIn(NOT_REMOVED, dry_entries)
        for patterns, report in [(DRY_REPORT, dry_report), (REAL_REPORT, real_report)]:
            texts = report_texts(report)
            self.assertEqual(len(texts), len(patterns), report)
            for pattern, line in zip(patterns, texts):
                self.assertRegex(line, pattern)

    def dry_then_real(self, user=None, others_directories=(), code_expected=0):
        """Runs a dry pass, then a real one, on the tree (as `user` when
        given); returns the split output (see split_output) of both, after
        checking that the dry pass changed nothing and that both ended with
        `code_expected`. Listing a directory of `others_directories`
        may set its access time: only its owner may ask for that not to
        happen."""
        def state():
            result = snapshot(self.root)
            for relative in others_directories:
                mode, size, content, mtime, _, ctime = result[relative]
                result[relative] = (mode, size, content, mtime, None, ctime)
            return result
        def check_end(code, errors, dry_run):
            # A pass with failed deletions says so on standard error.
            self.assertEqual(code, code_expected)
            if code_expected == 3:
                could = "könnten?" if dry_run else "konnten?"
                self.assertRegex(errors.decode("utf-8"), "^fegaus: [0-9]+ (Eintrag|Einträge) %s wegen "
                                 "eines Fehlers nicht gelöscht werden\n$" % could)
            else:
                self.assertEqual(errors, b"")
        before = state()
        code, dry, errors = self.run_once(["--dry-run"], user)
        check_end(code, errors, True)
        self.assertEqual(state(), before)
        code, real, errors = self.run_once([], user)
        check_end(code, errors, False)
        return split_output(dry.decode("utf-8")), split_output(real.decode("utf-8"))

    def run_once(self, options, user=None):
        args = options + ["--once", "30", self.root]
        if user is None:
            return harness.run_without_terminal(args)
        result = subprocess.run(harness.program_command(args), stdin=subprocess.DEVNULL,
                                capture_output=True, env=harness.program_environment(),
                                user=user, group=user, extra_groups=[], timeout=60)
        return result.returncode, result.stdout, result.stderr

    def test_dry_run_of_another_user_is_refused_what_the_real_pass_is(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the tree to two users")
        nobody = 65534
        try:
            subprocess.run(harness.program_command(["--version"]), user=nobody, group=nobody,
                           extra_groups=[], capture_output=True, check=True)
        except (OSError, subprocess.CalledProcessError) as e:
            self.skipTest("the program cannot run as user %d: %s" % (nobody, e))
        os.chmod(self.base, 0o755)
        # Not writable by the user: its old file stays, and with it the directory.
        os.makedirs(os.path.join(self.root, "roots"))
        write(os.path.join(self.root, "roots", "f"), "x")
        # Sticky and open to all: the user may delete only its own file.
        os.makedirs(os.path.join(self.root, "sticky"))
        os.chmod(os.path.join(self.root, "sticky"), 0o1777)
        write(os.path.join(self.root, "sticky", "roots_file"), "x")
        write(os.path.join(self.root, "sticky", "own_file"), "x")
        os.chown(os.path.join(self.root, "sticky", "own_file"), nobody, nobody)
        # The user's own directory holding an empty one of root's: removing a
        # directory takes write permission on its parent only, so both go.
        os.makedirs(os.path.join(self.root, "own", "roots_empty"))
        os.chown(os.path.join(self.root, "own"), nobody, nobody)
        os.chown(self.root, nobody, nobody)
        for relative in ["roots/f", "roots", "sticky/roots_file", "sticky/own_file", "sticky",
                         "own/roots_empty", "own"]:
            set_old(os.path.join(self.root, relative))
        # What the user may not delete is a failure: exit code 3, dry or not.
        dry, real = self.dry_then_real(
            nobody, others_directories=["roots", "sticky", "own/roots_empty"], code_expected=3)
        real_entries = real[1]
        self.assertEqual(dry[1], real_entries)
        self.assertEqual(real_entries.count(NOT_REMOVED), 2, real_entries)
        self.assertEqual(sorted(snapshot(self.root)),
                         [".", "roots", "roots/f", "sticky", "sticky/roots_file"])

    def test_dry_run_knows_immutable_and_append_only_entries(self):
        frozen = os.path.join(self.root, "frozen")
        appending = os.path.join(self.root, "appending")
        os.makedirs(frozen)
        os.makedirs(appending)
        write(os.path.join(frozen, "f"), "x")
        write(os.path.join(appending, "g"), "x")
        for path in [os.path.join(frozen, "f"), frozen, os.path.join(appending, "g"), appending]:
            set_old(path)
        for flag, path in [("+i", os.path.join(frozen, "f")), ("+a", appending)]:
            try:
                subprocess.run(["chattr", flag, path], capture_output=True, check=True)
            except (OSError, subprocess.CalledProcessError) as e:
                self.skipTest("chattr %s is not possible here: %s" % (flag, e))
            self.addCleanup(subprocess.run, ["chattr", "-" + flag[1], path])
        dry, real = self.dry_then_real(code_expected=3)
        real_entries = real[1]
        self.assertEqual(dry[1], real_entries)
        self.assertEqual(real_entries.count(NOT_REMOVED), 2, real_entries)

    def test_resident_dry_run_shows_the_dry_report_and_deletes_nothing(self):
        self.build()
        before = snapshot(self.root)
        with harness.TmuxTerminal(80, 100) as term:
            term.start(["--dry-run", "30", self.root], faketime=faketime_now(60))
            rows = term.wait_for_text("würden gelöscht", timeout=60)
            self.assertTrue(any(DRY_REPORT[0].match(r) for r in rows), rows)
            self.assertIn("%s    old.txt   %s/old.txt" % (OLD_DATE, self.root), rows)
            self.assertIn(NOT_REMOVED, rows)
            self.assertFalse(term.exited(), "the dry run stays resident")
        self.assertEqual(snapshot(self.root), before)


class NoColorTest(TreeTestCase):
    def test_no_color_set_and_not_empty_writes_no_colour(self):
        os.makedirs(os.path.join(self.root, "altdir"))
        write(os.path.join(self.root, "altdir", "alt.txt"), "x")
        set_old(os.path.join(self.root, "altdir", "alt.txt"))
        set_old(os.path.join(self.root, "altdir"))
        # A short relative path keeps the line within one row.
        subdirectory_line = "%s    altdir   tree/altdir     (Unterverzeichnis)" % OLD_DATE
        for value, coloured in [("1", False), ("", True)]:
            with self.subTest(NO_COLOR=value), harness.TmuxTerminal(80, 25) as term:
                term.start(["--dry-run", "--once", "30", "tree"], env={"NO_COLOR": value},
                           cwd=self.base)
                self.assertEqual(term.wait_for_exit(), 0)
                rows = term.screen()
                self.assertIn(subdirectory_line, rows)
                colours = term.foregrounds()
                if coloured:
                    self.assertEqual(set(colours[rows.index(subdirectory_line)]), {12})
                else:
                    self.assertEqual({c for row in colours for c in row}, {None})


if __name__ == "__main__":
    unittest.main()
