"""What an admin sets the program up with: --quiet for cron (nothing at all
when nothing is old, only the entry lines otherwise, a silent countdown in a
resident run), --exclude for what running services keep in /tmp, and TMPDIR
as the directory when neither a word nor TMP names one."""

import os
import re
import shutil
import tempfile
import time
import unittest

import harness
from test_options import (CONFIG_TEXT, NOT_REMOVED, OLD_DATE, RULE_80, build_tree, set_old,
                          snapshot, split_output, write)


def entry_line(root, relative, directory=False):
    path = os.path.join(root, relative)
    name = os.path.basename(relative)
    if directory:
        return "%s    %s   %s     (Unterverzeichnis)" % (OLD_DATE, name, path)
    return "%s    %s   %s  " % (OLD_DATE, name, path)


def make_tmp_like_tree(root):
    """A /tmp as a running desktop machine leaves it, everything dated long
    ago: the private /tmp of a service, the X server's lock and socket
    directory, and plain leftovers, one of them holding a lock of its own."""
    private = "systemd-private-5f1c2d-colord.service-Ab12Cd"
    for d in [private, private + "/tmp", ".X11-unix", ".ICE-unix", "build", "build/sub",
              "app"]:
        os.makedirs(os.path.join(root, d))
    for f in [private + "/tmp/state", ".X1-lock", ".X11-unix/X1", "old.txt", "build/a.o",
              "build/sub/b.o", "app/data", "app/.X7-lock"]:
        write(os.path.join(root, f), "x")
    for relative in [private + "/tmp/state", private + "/tmp", private, ".X1-lock",
                     ".X11-unix/X1", ".X11-unix", ".ICE-unix", "old.txt", "build/a.o",
                     "build/sub/b.o", "build/sub", "build", "app/data", "app/.X7-lock", "app"]:
        set_old(os.path.join(root, relative))
    return private


class AdminTestCase(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fegaus-admin-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "tree")
        self.outside = os.path.join(self.base, "outside")
        os.mkdir(self.root)
        os.mkdir(self.outside)


class QuietTest(AdminTestCase):
    def test_nothing_old_prints_nothing_at_all(self):
        write(os.path.join(self.root, "new.txt"), "x")
        os.mkdir(os.path.join(self.root, "newdir"))
        for options in (["--once", "--quiet"], ["--quiet", "--once", "--dry-run"]):
            with self.subTest(options=options):
                self.assertEqual(harness.run_without_terminal(options + ["30", self.root]),
                                 (0, b"", b""))
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["--once", "--quiet", "30", self.root])
            self.assertEqual(term.wait_for_exit(), 0)
            self.assertEqual(term.screen(), [""] * 25, "the screen is not even cleared")
        self.assertEqual(sorted(os.listdir(self.root)), ["new.txt", "newdir"])

    def test_only_the_lines_of_deletions(self):
        kept, _ = build_tree(self.root, self.outside)
        # A dry run without --quiet shows every line, of what stays too.
        code, dry, errors = harness.run_without_terminal(["--dry-run", "--once", "30",
                                                          self.root])
        self.assertEqual((code, errors), (0, b""))
        _, dry_entries, _ = split_output(dry.decode("utf-8"))
        self.assertIn(NOT_REMOVED, dry_entries)
        code, output, errors = harness.run_without_terminal(["--once", "--quiet", "30",
                                                             self.root])
        self.assertEqual((code, errors), (0, b""))
        self.assertEqual(set(snapshot(self.root)), kept)
        # The quiet pass shows exactly the lines of the entries now gone.
        entry = re.compile(r"^\d\d\.\d\d\.\d{4}    .+?   (.+?)(  |     \(Unterverzeichnis\))$")
        gone = [l for l in dry_entries
                if entry.match(l) and not os.path.lexists(entry.match(l).group(1))]
        self.assertTrue(gone)
        self.assertEqual(sorted(output.decode("utf-8").splitlines()), sorted(gone))
        self.assertEqual(harness.run_without_terminal(["--once", "--quiet", "30", self.root]),
                         (0, b"", b""))

    def test_no_directory_is_one_message_on_standard_error(self):
        code, output, errors = harness.run_without_terminal(["--once", "--quiet"],
                                                            unset=["TMP", "TMPDIR"])
        self.assertEqual((code, output), (2, b""))
        self.assertEqual(errors.decode("utf-8").count("\n"), 1)
        self.assertIn("TMPDIR", errors.decode("utf-8"))

    def test_resident_run_without_a_directory_shows_the_configuration_message_alone(self):
        code, output, errors = harness.run_without_terminal(["--quiet"], unset=["TMP", "TMPDIR"])
        self.assertEqual((code, output, errors), (0, (CONFIG_TEXT + "\n").encode(), b""))

    def test_resident_run_counts_down_silently_then_shows_only_entry_lines(self):
        old = os.path.join(self.root, "alt.txt")
        write(old, "x")
        os.utime(old, (time.mktime((2026, 1, 10, 12, 0, 0, 0, 0, -1)),) * 2)
        write(os.path.join(self.root, "neu.txt"), "x")
        line = "10.01.2026    alt.txt   %s/alt.txt" % self.root
        with harness.TmuxTerminal(80, 25) as term:
            # At x10 the minute's countdown takes about six seconds.
            term.start(["--quiet", "30", self.root], faketime="@2026-03-15 13:55:00 x10")
            term.program_pid()
            time.sleep(2)
            self.assertEqual(term.screen(), [""] * 25, "the countdown shows nothing")
            self.assertTrue(os.path.exists(old), "no pass before the countdown's end")
            rows = term.wait_for_text(line, timeout=60)
            self.assertEqual([r for r in rows if r], [line])
            self.assertFalse(term.exited(), "the program stays resident")
            self.assertFalse(os.path.exists(old))

    def test_a_key_during_the_silent_countdown_ends_the_run_without_a_word(self):
        old = os.path.join(self.root, "alt.txt")
        write(old, "x")
        set_old(old)
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["--quiet", "30", self.root], faketime=time.strftime(
                "@%Y-%m-%d %H:%M:%S x10"), hold=True)
            term.wait_until_held()
            term.send_keys("q")
            term.wait_for_text("q", row=1)  # echoed: the terminal holds it
            term.release()
            self.assertEqual(term.wait_for_exit(timeout=30), 0)
            self.assertEqual(term.screen(), ["q"] + [""] * 24, "nothing but the echo")
            self.assertEqual(term.pending_input(), b"q")
        self.assertTrue(os.path.exists(old))


class ExcludeTest(AdminTestCase):
    EXCLUDE = ["--exclude", "systemd-private-*", "--exclude", ".X*-lock",
               "--exclude=.*-unix"]

    def test_excluded_entries_stay_untouched_in_a_real_pass_and_a_dry_run(self):
        private = make_tmp_like_tree(self.root)
        protected = {r: v for r, v in snapshot(self.root).items()
                     if r.split("/")[0] in (private, ".X1-lock", ".X11-unix", ".ICE-unix")
                     or r == "app/.X7-lock"}
        before = snapshot(self.root)
        code, dry, errors = harness.run_without_terminal(
            self.EXCLUDE + ["--dry-run", "--once", "30", self.root])
        self.assertEqual((code, errors), (0, b""))
        self.assertEqual(snapshot(self.root), before, "the dry run changes nothing")
        code, real, errors = harness.run_without_terminal(
            self.EXCLUDE + ["--once", "30", self.root])
        self.assertEqual((code, errors), (0, b""))
        dry_entries = split_output(dry.decode("utf-8"))[1]
        real_entries = split_output(real.decode("utf-8"))[1]
        self.assertEqual(dry_entries, real_entries)
        # "app" holds an excluded lock file: it stays, and both runs say so.
        self.assertEqual(sorted(real_entries), sorted([
            entry_line(self.root, "old.txt"),
            entry_line(self.root, "build", True),
            entry_line(self.root, "build/a.o"),
            entry_line(self.root, "build/sub", True),
            entry_line(self.root, "build/sub/b.o"),
            entry_line(self.root, "app", True),
            entry_line(self.root, "app/data"),
            NOT_REMOVED,
        ]))
        after = snapshot(self.root)
        for relative, state in protected.items():
            self.assertEqual(after.get(relative), state, relative)
        self.assertEqual(sorted(after), sorted(list(protected) + [".", "app"]))

    def test_without_exclude_the_same_tree_loses_the_service_files(self):
        private = make_tmp_like_tree(self.root)
        code, _, errors = harness.run_without_terminal(["--once", "--quiet", "30", self.root])
        self.assertEqual((code, errors), (0, b""))
        self.assertFalse(os.path.exists(os.path.join(self.root, private)))
        self.assertFalse(os.path.exists(os.path.join(self.root, ".X1-lock")))


class TmpdirTest(AdminTestCase):
    def test_tmpdir_names_the_directory_when_tmp_does_not(self):
        other = os.path.join(self.base, "other")
        os.mkdir(other)
        cases = [
            ({"TMPDIR": self.root}, ["TMP"], self.root),
            ({"TMPDIR": self.root, "TMP": ""}, [], self.root),
            ({"TMPDIR": self.root, "TMP": other}, [], other),
        ]
        for env, unset, expected in cases:
            with self.subTest(env=env, unset=unset):
                code, output, errors = harness.run_without_terminal(
                    ["--once", "--dry-run"], env=env, unset=unset)
                self.assertEqual((code, errors), (0, b""))
                header = split_output(output.decode("utf-8"))[0]
                self.assertIn("Alle Dateien im Verzeichnis %s/*.*," % expected, header)
                self.assertEqual(header[-1], RULE_80)


if __name__ == "__main__":
    unittest.main()
