"""The program's start in a real terminal and without one: header, the ending
when no directory is configured, the terminal settings and waiting keys."""

import os
import shutil
import signal
import tempfile
import unittest

import harness

RULE_80 = "-" * 80
ABORT_TEXT = "Das Programm wurde abgebrochen"
CONFIG_TEXT = "In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen"
# A fast fake clock: the minute of countdown takes about a second.
FAST_CLOCK = "@2026-03-15 13:55:00 x60"

# Screen of a run without arguments and without TMP, row by row from row 1.
NO_DIRECTORY_SCREEN = [
    "",
    "Fegaus von Q.Wexl",
    RULE_80,
    "",
    "Alle Dateien im Verzeichnis /*.*,",
    "die älter als 30 Tage sind, werden jetzt gelöscht",
    "",
    "<Abbrechen> mit beliebiger Taste",
    "",
    ABORT_TEXT,
    "",
    RULE_80,
    CONFIG_TEXT,
    RULE_80,
    "-",
] + [""] * 10


def countdown_line(seconds):
    return "Noch %d Sekunden bis zum Programmstart" % seconds


class NoDirectoryTest(unittest.TestCase):
    def test_terminal_shows_header_and_configuration_message(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start([], unset=["TMP", "TMPDIR"])
            self.assertEqual(term.wait_for_exit(), 0)
            self.assertEqual(term.screen(), NO_DIRECTORY_SCREEN)
            # Not on row 14, where the abort leaves it: the shell's prompt
            # would land on the rule. Below the rule's last character.
            self.assertEqual(term.cursor(), (1, 16))
            self.assertEqual(term.stty_after(), term.stty_before())

            colours = term.foregrounds()
            self.assertEqual(set(colours[1]), {None}, "header line 1 keeps the start colours")
            mask_start = len("Alle Dateien im Verzeichnis ")
            self.assertEqual(colours[4][mask_start:mask_start + 4], [14] * 4, "the mask")
            self.assertEqual(colours[4][mask_start + 4], 7, "the comma")
            self.assertEqual(set(colours[9]), {7}, "abort text")
            self.assertEqual(set(colours[12]), {14}, "configuration message")
            self.assertEqual(colours[13], [7] * 80, "rule of 81, first row")
            self.assertEqual(colours[14], [7], "rule of 81, its last character")

    def test_file_output_has_line_feeds_and_no_escapes(self):
        # From /dev/null no key can come: the hint's row stays empty.
        code, output, errors = harness.run_without_terminal([], unset=["TMP", "TMPDIR"])
        self.assertEqual(code, 0)
        self.assertEqual(errors, b"")
        expected = "\n".join([
            "",
            "Fegaus von Q.Wexl ",
            RULE_80,
            "Alle Dateien im Verzeichnis /*.*,",
            "die älter als 30 Tage sind, werden jetzt gelöscht",
            "",
            "",
            "", "", "",
            RULE_80,
            "", "",  # the two line ends after the gate
            ABORT_TEXT + " " * 48,
            CONFIG_TEXT,
            "-" * 81,
            "",
        ])
        self.assertEqual(output.decode("utf-8"), expected)
        self.assertNotIn(b"\x1b", output)
        self.assertNotIn(b"\r", output)

    def test_key_typed_before_start_stays_for_the_shell(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start([], unset=["TMP", "TMPDIR"], hold=True)
            term.wait_until_held()
            term.send_keys("x")
            term.wait_for_text("x", row=1)  # echoed: the terminal holds it
            term.release()
            self.assertEqual(term.wait_for_exit(), 0)
            self.assertEqual(term.pending_input(), b"x")
            self.assertEqual(term.stty_after(), term.stty_before())


class CountdownInputTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="fegaus-root-")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_end_of_file_on_standard_input_is_no_key_in_a_terminal(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.directory], faketime=FAST_CLOCK, stdin="/dev/null")
            term.wait_for_text(countdown_line(0), row=10, timeout=60)
            term.wait_for_text("Letzte Löschaktion am 15.03.2026", timeout=60)
            self.assertFalse(term.exited())
            self.assertNotIn(ABORT_TEXT, "\n".join(term.screen()))

    def test_end_of_file_on_standard_input_is_no_key_without_a_terminal(self):
        # Without a terminal the countdown is one line; the key hint shows
        # only where a key could ever come (a file can grow, /dev/null not).
        for stdin, hint in [("/dev/null", False), (self._empty_file(), True)]:
            with self.subTest(stdin=stdin):
                with harness.PlainRun(["30", self.directory], faketime=FAST_CLOCK,
                                      stdin=stdin) as run:
                    run.wait_for_output("Letzte Löschaktion am 15.03.2026", timeout=60)
                    output = run.output().decode("utf-8")
                    self.assertEqual(output.count("Noch "), 1, output)
                    self.assertIn(countdown_line(60), output)
                    self.assertEqual("<Abbrechen>" in output, hint)
                    self.assertNotIn(ABORT_TEXT, output)
                    self.assertIsNone(run.process.poll())

    def test_once_shows_no_key_hint(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["--once", "30", self.directory])
            self.assertEqual(term.wait_for_exit(), 0)
            screen = term.screen()
            self.assertNotIn("<Abbrechen> mit beliebiger Taste", screen,
                             "no key can end a run without countdown")
            # The hint's row stays empty: the rule is where it always is.
            days = screen.index("die älter als 30 Tage sind, werden jetzt gelöscht")
            self.assertEqual(screen[days + 6], RULE_80)

    def test_keys_typed_after_the_countdown_do_not_reach_the_shell(self):
        # The countdown ran out: keys typed during the passes and the waits
        # were for nobody, and the shell must not take them as a command.
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.directory], faketime=FAST_CLOCK)
            term.wait_for_text("Letzte Löschaktion am 15.03.2026", timeout=60)
            term.send_keys("rm -rf x")
            term.send_key_names("C-c")
            self.assertEqual(term.wait_for_exit(), 128 + signal.SIGINT)
            self.assertEqual(term.pending_input(), b"")
            self.assertEqual(term.stty_after(), term.stty_before())

    def _empty_file(self):
        path = os.path.join(tempfile.mkdtemp(prefix="fegaus-input-"), "empty")
        open(path, "w").close()
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        return path

    def test_key_typed_before_countdown_ends_it_and_stays_for_the_shell(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.directory], faketime=FAST_CLOCK, hold=True)
            term.wait_until_held()
            term.send_keys("q")
            term.wait_for_text("q", row=1)
            term.release()
            self.assertEqual(term.wait_for_exit(timeout=60), 0)
            self.assertEqual(term.row(10), ABORT_TEXT)
            self.assertEqual(term.row(13), "")
            self.assertEqual(term.cursor(), (1, 14))
            self.assertEqual(term.pending_input(), b"q")
            self.assertEqual(term.stty_after(), term.stty_before())

    def test_key_typed_during_countdown_ends_it_and_stays_for_the_shell(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.directory])
            term.wait_for_text(countdown_line(60), row=10)
            term.send_keys("k")
            self.assertEqual(term.wait_for_exit(), 0)
            self.assertEqual(term.row(10), ABORT_TEXT)
            # An echo would stand where the cursor was, below the countdown line.
            self.assertEqual(term.row(11), "", "no echo while counting down")
            self.assertEqual(term.pending_input(), b"k")
            self.assertEqual(term.stty_after(), term.stty_before())


class InterruptTest(unittest.TestCase):
    """Ends from outside: the process ends by the signal, writes nothing and
    leaves the terminal as it found it."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="fegaus-root-")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_interrupt_and_termination_restore_the_terminal(self):
        cases = [
            ("Ctrl+C", lambda term: term.send_key_names("C-c"), signal.SIGINT),
            ("Ctrl+\\", lambda term: term.send_key_names("C-\\"), signal.SIGQUIT),
            ("kill", lambda term: os.kill(term.program_pid(), signal.SIGTERM), signal.SIGTERM),
            ("hangup", lambda term: os.kill(term.program_pid(), signal.SIGHUP), signal.SIGHUP),
        ]
        for name, end, signal_number in cases:
            with self.subTest(name), harness.TmuxTerminal(80, 25) as term:
                term.start(["30", self.directory])
                term.wait_for_text(countdown_line(60), row=10)
                screen = term.screen()
                end(term)
                self.assertEqual(term.wait_for_exit(), 128 + signal_number)
                self.assertEqual(term.screen(), screen)
                self.assertEqual(term.stty_after(), term.stty_before())

    def test_stop_and_continue_switch_the_terminal_mode(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.directory], resume_after_stop=True)
            term.wait_for_text(countdown_line(60), row=10)
            counting = term.terminal_settings()
            self.assertNotEqual(counting, term.stty_before())
            term.send_key_names("C-z")
            term.wait_until_stopped()
            self.assertEqual(term.stty_stopped(), term.stty_before())
            term.resume()
            harness.poll(lambda: term.terminal_settings() == counting,
                         what="the countdown's terminal mode again")
            term.send_key_names("C-c")
            self.assertEqual(term.wait_for_exit(), 128 + signal.SIGINT)
            self.assertEqual(term.stty_after(), term.stty_before())


if __name__ == "__main__":
    unittest.main()
