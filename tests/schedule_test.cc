/*
 * Runs the countdown and the hourly schedule against a fake clock, fake keys and captured console
 * output, so hours pass without real waiting. Each test starts the clock first, then plans keys,
 * clock shifts or an end of time, switches on the capture, runs the code and takes the output.
 * RunSchedule is left through the FakeTimeOver exception once the planned time is reached, and the
 * tests expect that throw. Waits, key tests and elapsed time are read from the fake clock's
 * counters, which begin anew with each StartFakeClock.
 */
#include "purge/schedule.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fake_wait.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/terminal.h"
#include "test_tree.h"

namespace {

// The escape sequence puts the cursor on row 10, column 1, so each line overwrites the one before.
// The two trailing blanks cover what is left when the number loses a digit, as from 10 to 8.
constexpr char kLine60[] = "\x1b[10;1HNoch 60 Sekunden bis zum Programmstart  \r\n";
constexpr char kLine58[] = "\x1b[10;1HNoch 58 Sekunden bis zum Programmstart  \r\n";
constexpr char kLine0[] = "\x1b[10;1HNoch 0 Sekunden bis zum Programmstart  \r\n";

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  // Searching on from at + 1 also counts overlapping matches; the parts used here cannot overlap
  // themselves.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CountdownTest, RunsOutAfterThirtyOneLinesWithoutAKey) {
  StartFakeClock(2026, 3, 15, 13, 55, 0);
  CaptureConsoleOutput(true, 80, 25, false);
  EXPECT_FALSE(RunCountdown());
  std::string out = TakeCapturedOutput();
  // The numbers run from 60 down to 0 in steps of 2, which makes 31 lines. A wait of 2 seconds
  // follows each, the line of 0 included, hence 62000 ms and not 60000.
  EXPECT_EQ(CountOf(out, "\x1b[10;1HNoch "), 31);
  EXPECT_EQ(out.find(kLine60), 0u);
  EXPECT_EQ(out.size() - out.rfind(kLine0), std::string(kLine0).size())
      << "ends with the line of 0";
  EXPECT_EQ(FakeElapsedMs(), 62000);
  EXPECT_EQ(FakeSleepCalls(), 31);
  // One key test more than there are waits.
  EXPECT_EQ(FakeKeyTests(), 32);
}

// A file or the journal gets the countdown's first line alone; the wait and
// the key tests are those of the terminal.
TEST(CountdownTest, WithoutATerminalOneLineStandsForTheCountdown) {
  StartFakeClock(2026, 3, 15, 13, 55, 0);
  CaptureConsoleOutput(false, 80, 25, false);
  EXPECT_FALSE(RunCountdown());
  EXPECT_EQ(TakeCapturedOutput(), "Noch 60 Sekunden bis zum Programmstart  \n");
  EXPECT_EQ(FakeElapsedMs(), 62000);
  EXPECT_EQ(FakeSleepCalls(), 31);
  EXPECT_EQ(FakeKeyTests(), 32);
}

TEST(CountdownTest, KeyTimingRules) {
  struct Case {
    const char* what;
    int64_t key_at_ms;
    bool aborted;
    int lines;
    int64_t ends_at_ms;
    const char* last_line;
  };
  // A key takes effect only when the running 2-second wait is over. Pressed at 3000 ms it falls
  // into the second wait, so two lines appear and the countdown ends at 4000. Even a key waiting
  // at the start does not suppress the first line or its wait.
  const Case cases[] = {
      {"key waiting at start", 0, true, 1, 2000, kLine60},
      {"key at 3 s", 3000, true, 2, 4000, kLine58},
      {"key during the last wait", 61000, true, 31, 62000, kLine0},
      {"key after the line of 0", 62001, false, 31, 62000, kLine0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFakeClock(2026, 3, 15, 13, 55, 0);
    PressFakeKeyAt(c.key_at_ms);
    CaptureConsoleOutput(true, 80, 25, false);
    EXPECT_EQ(RunCountdown(), c.aborted);
    std::string out = TakeCapturedOutput();
    EXPECT_EQ(CountOf(out, "Noch "), c.lines);
    EXPECT_EQ(FakeElapsedMs(), c.ends_at_ms);
    EXPECT_EQ(out.substr(out.size() - std::string(c.last_line).size()), c.last_line);
  }
}

// Silent, the countdown writes nothing but waits and tests for a key exactly
// as it does on screen.
TEST(CountdownTest, SilentCountdownWaitsAndTestsAsTheShownOne) {
  for (int64_t key_at_ms : {int64_t{-1}, int64_t{3000}, int64_t{62001}}) {
    SCOPED_TRACE(key_at_ms);
    // Index 0 holds the shown run and index 1 the silent one, since the bool serves as the index.
    int64_t elapsed[2];
    int sleeps[2];
    int tests[2];
    bool aborted[2];
    for (bool silent : {false, true}) {
      StartFakeClock(2026, 3, 15, 13, 55, 0);
      // -1 stands for no key at all.
      if (key_at_ms >= 0) PressFakeKeyAt(key_at_ms);
      CaptureConsoleOutput(true, 80, 25, true);
      aborted[silent] = RunCountdown(silent);
      std::string out = TakeCapturedOutput();
      if (silent) {
        EXPECT_EQ(out, "");
      }
      elapsed[silent] = FakeElapsedMs();
      sleeps[silent] = FakeSleepCalls();
      tests[silent] = FakeKeyTests();
    }
    EXPECT_EQ(aborted[0], aborted[1]);
    // The last wait ends at 62000 ms, so a key at 62001 comes too late to abort.
    EXPECT_EQ(aborted[1], key_at_ms >= 0 && key_at_ms <= 62000);
    EXPECT_EQ(elapsed[0], elapsed[1]);
    EXPECT_EQ(sleeps[0], sleeps[1]);
    EXPECT_EQ(tests[0], tests[1]);
  }
}

// The times ("HH:MM") of the passes a schedule ran, read from their reports.
std::vector<std::string> PassTimes(const std::string& out) {
  std::vector<std::string> times;
  // The line feed must follow the time directly, so this finds reports only in output captured
  // without a terminal; on a terminal lines end in a carriage return and a line feed.
  std::regex report("Letzte Löschaktion am [0-9.]+ um ([0-9:]+)\n");
  for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it) {
    times.push_back((*it)[1]);
  }
  return times;
}

RunSettings SettingsForMissingDirectory() {
  RunSettings settings;
  settings.DaysText = "30";
  settings.DaysLimit = 30;
  // A pass over a missing directory deletes nothing and still writes its report, so the schedule
  // can be tested without touching files.
  settings.DirectoryMask = "/nonexistent-fegaus-test-directory/*.*";
  return settings;
}

TEST(ScheduleTest, PassesFollowHourChangesAcrossWaits) {
  struct Case {
    const char* what;
    int hour, minute;
    int64_t pass_length_ms;  // of the first pass
    int64_t shift_at_ms;     // a clock change during the wait that passes this point
    int64_t shift_ms;
    int64_t run_ms;
    std::vector<std::string> passes;
  };
  // A pass runs when the hour differs before and after a 10-minute wait. From 13:55 the first wait
  // ends at 14:05, in a new hour; the next change shows at 15:05. A pass lasting from 13:59 to
  // 14:01 hides the change to 14, so the second one comes at 15:01. Any difference counts, also
  // backwards: a clock set back during the wait from 03:31 reads 02:41 after it, and 03:01 is a
  // new hour again.
  const Case cases[] = {
      {"start at 13:55", 13, 55, 0, -1, 0, 125 * 60000, {"13:55", "14:05", "15:05"}},
      {"start at 9:02", 9, 2, 0, -1, 0, 190 * 60000, {"09:02", "10:02", "11:02", "12:02"}},
      {"first pass from 13:59 for two minutes",
       13,
       59,
       2 * 60000,
       -1,
       0,
       115 * 60000,
       {"13:59", "15:01"}},
      {"clock set back an hour during a wait",
       3,
       1,
       0,
       35 * 60000,
       -60 * 60000,
       65 * 60000,
       {"03:01", "02:41", "03:01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFakeClock(2026, 3, 15, c.hour, c.minute, 0);
    // Only the next reading of the time is followed by the jump, so only the first pass appears to
    // take long.
    AdvanceFakeClockAfterNextTimeRead(c.pass_length_ms);
    if (c.shift_at_ms >= 0) ShiftFakeClockDuringSleepAt(c.shift_at_ms, c.shift_ms);
    StopFakeTimeAt(c.run_ms);
    CaptureConsoleOutput(false, 80, 25, false);
    RunSettings settings = SettingsForMissingDirectory();
    // Fresh readings make the schedule begin with a pass at once, without waiting for an hour to
    // change.
    HourReadings hours;
    EXPECT_THROW(RunSchedule(settings, hours), FakeTimeOver);
    EXPECT_EQ(PassTimes(TakeCapturedOutput()), c.passes);
  }
}

TEST(ScheduleTest, ReportOfAPassAndTheFirstPassAfterMidnight) {
  StartFakeClock(2001, 3, 15, 23, 55, 0);
  // The second pass comes after 10 minutes, at 00:05; stopping at 11 leaves no time for a third.
  StopFakeTimeAt(11 * 60000);
  CaptureConsoleOutput(false, 80, 25, false);
  RunSettings settings = SettingsForMissingDirectory();
  HourReadings hours;
  EXPECT_THROW(RunSchedule(settings, hours), FakeTimeOver);
  const std::string rule(80, '-');
  // The date in the report is 30 days before the day of the pass: 15.03.2001 gives 13.02.2001, as
  // February has 28 days. The pass after midnight must move on to 14.02.2001, so the limit may not
  // be computed just once at the start.
  const std::string report_before_midnight =
      rule +
      "\n"
      "Letzte Löschaktion am 15.03.2001 um 23:55\n\n"
      "Alle Dateien vor dem 13.02.2001 wurden gelöscht\n"
      "0 Dateien und 0 Verzeichnisse gelöscht, 0 Bytes frei; 0 nicht gelöscht, 0 Fehler\n\n" +
      rule + "\n";
  const std::string report_after_midnight =
      rule +
      "\n"
      "Letzte Löschaktion am 16.03.2001 um 00:05\n\n"
      "Alle Dateien vor dem 14.02.2001 wurden gelöscht\n"
      "0 Dateien und 0 Verzeichnisse gelöscht, 0 Bytes frei; 0 nicht gelöscht, 0 Fehler\n\n" +
      rule + "\n";
  // The directory is missing: each pass says so in place of its entries,
  // and the schedule goes on, since it may come back.
  const std::string missing =
      "Verzeichnis /nonexistent-fegaus-test-directory kann nicht geöffnet werden: "
      "No such file or directory\n";
  EXPECT_EQ(TakeCapturedOutput(),
            missing + report_before_midnight + missing + report_after_midnight);
}

TEST(ScheduleTest, QuietPassesWriteNoReport) {
  StartFakeClock(2026, 3, 15, 13, 55, 0);
  StopFakeTimeAt(125 * 60000);
  // The message is 100 characters long and fits on one line of a 200-column terminal.
  CaptureConsoleOutput(true, 200, 25, true);
  RunSettings settings = SettingsForMissingDirectory();
  settings.pass.quiet = true;
  HourReadings hours;
  EXPECT_THROW(RunSchedule(settings, hours), FakeTimeOver);
  // No report; the line that says the directory is missing is an error
  // message and stays, once for each of the three passes.
  const std::string missing =
      "Verzeichnis /nonexistent-fegaus-test-directory kann nicht geöffnet werden: "
      "No such file or directory\r\n";
  EXPECT_EQ(TakeCapturedOutput(), missing + missing + missing);
}

// The report counts what the pass deleted: 1 235 files (one of them 1,5 MB),
// one subdirectory; a read-only file stays.
TEST(ScheduleTest, ReportCountsWhatThePassDeleted) {
  const int64_t old = LocalSeconds(2000, 6, 1, 12, 0, 0);
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real pass");
    TempDir temp("fg");
    auto make = [&](const std::string& path, off_t size, mode_t mode) {
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
      ASSERT_GE(fd, 0);
      // Sets the size without writing data. The report still has to show 1,5 MB, so it counts file
      // sizes and not the blocks in use.
      ASSERT_EQ(ftruncate(fd, size), 0);
      close(fd);
      SetTimes(path, old);
    };
    // 1233 empty files, "big" and "sub/inside" make the 1.235 files of the report. Only "big" has
    // a size among them: 1536 * 1024 bytes are 1.5 times 1024 * 1024.
    for (int i = 0; i < 1233; ++i) make(temp.path + "/f" + std::to_string(i), 0, 0644);
    make(temp.path + "/big", 1536 * 1024, 0644);
    MakeDir(temp.path + "/sub");
    make(temp.path + "/sub/inside", 0, 0644);
    // Creating "inside" renewed the directory's modification time, so it is set back afterwards;
    // otherwise the pass would take "sub" for new and not enter it.
    SetTimes(temp.path + "/sub", old);
    make(temp.path + "/locked", 10, 0444);
    StartFakeClock(2001, 3, 15, 9, 5, 0);
    CaptureConsoleOutput(false, 80, 25, false);
    RunSettings settings;
    settings.DaysText = "30";
    settings.DirectoryMask = temp.path + "/*.*";
    settings.pass.dry_run = dry_run;
    RunPass(settings);
    std::string out = TakeCapturedOutput();
    std::string verb = dry_run ? "würden gelöscht" : "wurden gelöscht";
    std::string counts = dry_run ? "1.235 Dateien und 1 Verzeichnis würden gelöscht, 1,5 MB frei; "
                                   "1 nicht gelöscht, 0 Fehler\n"
                                 : "1.235 Dateien und 1 Verzeichnis gelöscht, 1,5 MB frei; "
                                   "1 nicht gelöscht, 0 Fehler\n";
    std::string tail = "Alle Dateien vor dem 13.02.2001 " + verb + "\n" + counts + "\n" +
                       std::string(80, '-') + "\n";
    // Guards the subtraction below, which would wrap around if the output were shorter than the
    // expected tail. Only the end is compared, so what the pass writes before it stays open.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  }
}

TEST(ScheduleTest, IdleCycleCostsTwoClockReadingsAndOneSleep) {
  StartFakeClock(2026, 3, 15, 14, 10, 0);
  StopFakeTimeAt(40 * 60000);
  CaptureConsoleOutput(false, 80, 25, false);
  RunSettings settings = SettingsForMissingDirectory();
  HourReadings hours;
  // Equal readings that match the clock's hour suppress the first pass. From 14:10 the 40 minutes
  // end at 14:50, still in the same hour, so the schedule only waits and writes nothing.
  hours.HourBeforeWait = hours.HourAfterWait = 14;
  EXPECT_THROW(RunSchedule(settings, hours), FakeTimeOver);
  EXPECT_EQ(FakeSleepCalls(), 5);  // four whole waits and the one cut off
  EXPECT_EQ(FakeKeyTests(), 0);
  EXPECT_EQ(TakeCapturedOutput(), "");
}

}  // namespace
