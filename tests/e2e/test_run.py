"""The whole run under a fast fake clock: the countdown, the first pass and
its report, the hourly passes, a clock set back, midnight, a pass that lasts
past the full hour, and the error report of a processor fault."""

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

RULE_80 = "-" * 80
REPORT = re.compile(r"Letzte Löschaktion am (\d\d\.\d\d\.\d{4}) um (\d\d):(\d\d)\n")
CUTOFF = re.compile(r"Alle Dateien vor dem (\d\d\.\d\d\.\d{4}) wurden gelöscht\n")


def stamp(text):
    """Seconds since the epoch of a local time 'YYYY-MM-DD HH:MM:SS'."""
    return time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def make_file(path, when):
    with open(path, "w") as f:
        f.write("x")
    os.utime(path, (stamp(when), stamp(when)))


def passes(output):
    """(date, hour, minute) of every pass report in the output."""
    text = output.decode("utf-8") if isinstance(output, bytes) else output
    return [(d, int(h), int(m)) for d, h, m in REPORT.findall(text)]


class RunTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fegaus-run-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_countdown_then_first_pass_from_row_13(self):
        make_file(os.path.join(self.root, "alt.txt"), "2026-01-10 12:00:00")
        make_file(os.path.join(self.root, "neu.txt"), "2026-03-14 12:00:00")
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.root], faketime="@2026-03-15 13:55:00 x60")
            rows = term.wait_for_text("0 nicht gelöscht", timeout=60)
            self.assertEqual(rows[9], "Noch 0 Sekunden bis zum Programmstart")
            self.assertEqual(rows[10:12], ["", RULE_80])
            self.assertEqual(rows[12], "10.01.2026    alt.txt   %s/alt.txt" % self.root)
            self.assertEqual(rows[13:15], [RULE_80, ""])
            self.assertRegex(rows[15], r"^Letzte Löschaktion am 15\.03\.2026 um 13:5[5-9]$")
            self.assertEqual(rows[16:21], ["", "Alle Dateien vor dem 13.02.2026 wurden gelöscht",
                                           "1 Datei und 0 Verzeichnisse gelöscht, 1 Byte frei; "
                                           "0 nicht gelöscht, 0 Fehler", "", RULE_80])
            self.assertFalse(term.exited(), "the program stays resident")
        self.assertEqual(os.listdir(self.root), ["neu.txt"])

    def test_passes_once_an_hour_after_a_start_at_13_55(self):
        # At x300 a ten-minute wait takes two seconds.
        with harness.PlainRun(["30", self.root], faketime="@2026-03-15 13:55:00 x300") as run:
            harness.poll(lambda: len(passes(run.output())) >= 3, 90, "three passes")
            seen = passes(run.output())
            # Twenty more minutes of fake time: no pass before 16 o'clock.
            time.sleep(4)
            output = run.output()
            self.assertEqual(passes(output), seen)
            self.assertEqual([(h, m // 10) for _, h, m in seen], [(13, 5), (14, 0), (15, 0)])
            self.assertIsNone(run.process.poll())
            self.assertNotIn(b"\x1b", output)
            self.assertNotIn(b"\r", output)

    def test_a_pass_that_lasts_past_the_full_hour_hides_that_hour(self):
        # Enough old entries that the pass fills the output buffer and the
        # pipe, so that it stays blocked in the middle until the test reads.
        for i in range(2500):
            make_file(os.path.join(self.root, "alte-datei-mit-langem-namen-%05d.txt" % i),
                      "2026-01-10 12:00:00")
        env = dict(harness.faketime_settings("@2026-03-15 13:57:30 x120"))
        process = subprocess.Popen(harness.program_command(["30", self.root]),
                                   env=harness.program_environment(env),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        started = time.monotonic()
        chunks = []
        try:
            # 13:57:30 + 240 s: the pass that began before 14:00 is still
            # blocked in its output at 14:01:30.
            while time.monotonic() - started < 2.0:
                time.sleep(0.05)
            reader = threading.Thread(target=lambda: chunks.extend(iter(
                lambda: process.stdout.read1(65536), b"")))
            reader.start()
            harness.poll(lambda: len(passes(b"".join(chunks))) >= 2, 120, "the second pass")
            found = passes(b"".join(chunks))
            self.assertEqual(found[0][1:], (13, found[0][2]))
            self.assertGreaterEqual(found[0][2], 57)
            self.assertEqual(found[1][1], 15, "no pass in the hour that began during the first")
        finally:
            process.kill()
            process.wait()
            if 'reader' in locals():
                reader.join()
            process.stdout.close()
            harness.remove_faketime_leftovers(process.pid)

    def test_clock_set_back_during_a_wait_brings_a_pass(self):
        clock_directory = tempfile.mkdtemp(prefix="fegaus-clock-")
        self.addCleanup(shutil.rmtree, clock_directory, True)
        clock = os.path.join(clock_directory, "clock")
        self._set_clock(clock, "@2026-03-15 03:01:00 x120")
        env = dict(harness.faketime_settings("unused"))
        del env["FAKETIME"]
        env.update({"FAKETIME_TIMESTAMP_FILE": clock, "FAKETIME_NO_CACHE": "1"})
        with harness.PlainRun(["30", self.root], env=env) as run:
            run.wait_for_output("Alle Dateien vor dem", timeout=60)
            # Back by one hour, keeping the time that has passed.
            self._set_clock(clock, "@2026-03-15 02:01:00 x120")
            harness.poll(lambda: len(passes(run.output())) >= 2, 60, "a pass after the wait")
            first, second = passes(run.output())[:2]
            self.assertEqual(first[1], 3)
            self.assertEqual(second[1], 2)

    @staticmethod
    def _set_clock(path, value):
        with open(path + ".new", "w") as f:
            f.write(value + "\n")
        os.rename(path + ".new", path)

    def test_first_pass_after_midnight_moves_the_cutoff(self):
        make_file(os.path.join(self.root, "grenze.txt"), "2026-02-13 12:00:00")
        with harness.PlainRun(["30", self.root], faketime="@2026-03-15 23:50:00 x120") as run:
            harness.poll(lambda: len(passes(run.output())) >= 2, 60, "a pass after midnight")
            text = run.output().decode("utf-8")
        self.assertEqual([d for d, _, _ in passes(text)][:2], ["15.03.2026", "16.03.2026"])
        self.assertEqual(CUTOFF.findall(text)[:2], ["13.02.2026", "14.02.2026"])
        first_pass, second_pass = text.split(RULE_80 + "\nLetzte")[0:2]
        self.assertNotIn("grenze.txt", first_pass, "dated on the first cut-off: not old yet")
        self.assertIn("13.02.2026    grenze.txt", second_pass)
        self.assertEqual(os.listdir(self.root), [])

    def test_processor_fault_ends_with_the_error_report(self):
        with harness.TmuxTerminal(80, 25) as term:
            term.start(["30", self.root])
            term.wait_for_text("Noch 60 Sekunden bis zum Programmstart", row=10)
            os.kill(term.program_pid(), signal.SIGSEGV)
            self.assertEqual(term.wait_for_exit(), 1)
            self.assertEqual(term.row(11), "Exception occured: Access violation (SIGSEGV)")
            # Written at the cursor, over what the screen held there.
            self.assertTrue(term.row(12).startswith("Program is terminated."), term.row(12))
            self.assertEqual(term.stty_after(), term.stty_before())

    def test_processor_fault_report_in_a_file(self):
        with harness.PlainRun(["30", self.root]) as run:
            run.wait_for_output("Noch 60")
            os.kill(run.process.pid, signal.SIGBUS)
            self.assertEqual(run.wait_for_exit(), 1)
            self.assertTrue(run.output().endswith(
                b"Exception occured: Bus error (SIGBUS)\nProgram is terminated.\n"))


if __name__ == "__main__":
    unittest.main()
