#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "purge/messages.h"

namespace {

// Each case runs in a fresh process of its own, which the end it makes
// ends; what it writes on standard error is compared.
class ConsoleEndsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Standard output goes to a file that takes everything, or to a pipe that
// nobody reads any more, with SIGPIPE ignored, or to a full device.
enum class Target { kFile, kClosedPipe, kFull };

void OpenTarget(Target target) {
  int fd = -1;
  if (target == Target::kFile) {
    char path[] = "/tmp/fegaus-ends-XXXXXX";
    fd = mkstemp(path);
    unlink(path);
  } else if (target == Target::kFull) {
    fd = open("/dev/full", O_WRONLY);
  } else {
    signal(SIGPIPE, SIG_IGN);
    int ends[2];
    if (pipe(ends) != 0) _exit(90);
    close(ends[0]);
    fd = ends[1];
  }
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(91);
}

void WriteLines(int lines) {
  for (int i = 0; i < lines; ++i) {
    WriteStr("line");
    WriteLF();
  }
}

// An output that failed ends the run after the pass with the program's own
// words: how many lines were lost, and why.
TEST_F(ConsoleEndsDeathTest, AFailedOutputEndsWithTheProgramsMessage) {
  static const struct {
    const char* name;
    Target target;
    int lines;
    const char* message;
  } kCases[] = {
      {"closed pipe, one line", Target::kClosedPipe, 1,
       "^fegaus: 1 Zeile der Ausgabe konnte nicht geschrieben werden\n"
       "fegaus: die Ausgabe ist geschlossen \\(Broken pipe\\), das Programm endet\n$"},
      {"full device, lines", Target::kFull, 3,
       "^fegaus: 3 Zeilen der Ausgabe konnten nicht geschrieben werden\n"
       "fegaus: die Ausgabe kann nicht geschrieben werden \\(No space left on device\\), "
       "das Programm endet\n$"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          OpenTarget(c.target);
          PrepareConsole(false, kConsoleTexts);
          HoldSignalEnds(true);
          WriteLines(c.lines);
          HoldSignalEnds(false);
          RestoreConsole();
          EndByNotedSignal();
          _exit(0);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

// Memory that ran out ends the run at once, with the lines that cannot be
// written any more counted.
TEST_F(ConsoleEndsDeathTest, MemoryRunOutEndsWithTheProgramsMessage) {
  static const struct {
    uint64_t lines;
    const char* message;
  } kCases[] = {
      {0, "^fegaus: kein Speicher mehr, auch nicht für ein geordnetes Ende; das Programm endet\n$"},
      {1,
       "^fegaus: 1 Zeile der Ausgabe konnte nicht geschrieben werden\n"
       "fegaus: kein Speicher mehr, auch nicht für ein geordnetes Ende; das Programm endet\n$"},
      {12,
       "^fegaus: 12 Zeilen der Ausgabe konnten nicht geschrieben werden\n"
       "fegaus: kein Speicher mehr, auch nicht für ein geordnetes Ende; das Programm endet\n$"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EXIT(
        {
          OpenTarget(Target::kFile);
          PrepareConsole(false, kConsoleTexts);
          WriteLines(2);
          EndWithoutMemory(c.lines);
        },
        testing::ExitedWithCode(1), c.message);
  }
}

// The console writes the texts it is handed, the count or the error put in
// where "{}" stands, and cuts a text too long to be put together without
// memory.
TEST_F(ConsoleEndsDeathTest, WritesTheTextsItIsHanded) {
  static const std::string kLong(600, 'x');
  static const ConsoleTexts kTexts = {
      .line_not_written = "one {} line\n",
      .lines_not_written = "{} lines\n",
      .output_closed = "closed: {}!\n",
      .output_failed = "failed\n",
      .no_memory = kLong,
  };
  EXPECT_EXIT(
      {
        OpenTarget(Target::kFile);
        PrepareConsole(false, kTexts);
        EndWithoutMemory(5);
      },
      testing::ExitedWithCode(1), "^5 lines\nx{512}$");
  EXPECT_EXIT(
      {
        OpenTarget(Target::kClosedPipe);
        PrepareConsole(false, kTexts);
        WriteLines(1);
        RestoreConsole();
        EndByNotedSignal();
        _exit(0);
      },
      testing::ExitedWithCode(1), "^one 1 line\nclosed: Broken pipe!\n$");
}

}  // namespace
