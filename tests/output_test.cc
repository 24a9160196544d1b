#include "platform/output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "platform/signals.h"

namespace {

// Each case runs in a fresh process of its own: the output's state is the
// process's, and these cases change standard output.
class OutputDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

enum class Target { kClosedPipe, kClosedPipeSignalIgnored, kFull };

// Points standard output at `target`, with SIGPIPE caught (and only noted,
// as during a pass) or ignored at start.
void OpenTarget(Target target) {
  if (target == Target::kClosedPipeSignalIgnored) signal(SIGPIPE, SIG_IGN);
  CatchSignals();
  HoldSignalEnds(true);
  int fd = -1;
  if (target == Target::kFull) {
    fd = open("/dev/full", O_WRONLY);
  } else {
    int ends[2];
    if (pipe(ends) != 0) _exit(90);
    close(ends[0]);
    fd = ends[1];
  }
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(91);
}

// A write that fails gives up what it could not write and counts its lines
// once each, a line torn between two flushes as one; the run is to end. A
// closed pipe whose SIGPIPE is caught ends it by that signal (the output
// does not count as failed then), any other failure by the failure itself.
TEST_F(OutputDeathTest, AFailedWriteCountsTheLinesLostAndEndsTheRun) {
  static const struct {
    const char* name;
    Target target;
    int failure;
    int signal_number;
  } kCases[] = {
      {"closed pipe", Target::kClosedPipe, 0, SIGPIPE},
      {"closed pipe, SIGPIPE ignored", Target::kClosedPipeSignalIgnored, EPIPE, 0},
      {"full device", Target::kFull, ENOSPC, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected = "lines 3 failure " + std::to_string(c.failure) + " signal " +
                           std::to_string(c.signal_number) + " must end 1 writable " +
                           (c.failure == 0 ? "1" : "0");
    EXPECT_EXIT(
        {
          OpenTarget(c.target);
          PrepareOutput(false);
          EmitText("a\nb\nc");
          FlushOutput();
          EmitText("d\n");
          bool writable = CheckOutput();
          fprintf(stderr, "lines %llu failure %d signal %d must end %d writable %d\n",
                  static_cast<unsigned long long>(LinesNotWritten()), OutputFailure(),
                  NotedEndSignal(), RunMustEnd() ? 1 : 0, writable ? 1 : 0);
          _exit(0);
        },
        testing::ExitedWithCode(0), expected);
  }
}

// A standard output closed at start must not be taken over by the next
// descriptor opened; one opened only for reading cannot take lines either.
// Both fail the run before anything is written.
TEST_F(OutputDeathTest, AStandardOutputThatCannotBeWrittenFailsAtStart) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "read-only");
    EXPECT_EXIT(
        {
          if (closed) {
            close(STDOUT_FILENO);
          } else {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, STDOUT_FILENO);
          }
          PrepareOutput(false);
          int next = open("/dev/null", O_RDONLY);
          fprintf(stderr, "failure %d next %d\n", OutputFailure(), next > STDOUT_FILENO ? 1 : 0);
          _exit(0);
        },
        testing::ExitedWithCode(0), "failure " + std::to_string(EBADF) + " next 1");
  }
}

// The room of a pipe counts half its free bytes, less two pages where it is
// nearly full; a file can always take a write.
TEST_F(OutputDeathTest, TellsTheRoomOfAPipe) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0) _exit(90);
        dup2(ends[1], STDOUT_FILENO);
        PrepareOutput(false);
        int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        size_t empty = OutputRoom();
        size_t half = static_cast<size_t>(size) / 2;
        int room_before = (OutputHasRoomFor(half) ? 1 : 0) + (OutputHasRoomFor(half + 1) ? 2 : 0);
        EmitText("0123456789\n");
        FlushOutput();
        // What was written since the pipe was last asked counts against it.
        int room_after_write = OutputHasRoomFor(half) ? 1 : 0;
        size_t after = OutputRoom();
        fprintf(stderr, "blocks %d empty %d after %d has %d %d\n", OutputMayBlock() ? 1 : 0,
                empty == half ? 1 : 0, after == static_cast<size_t>(size - 11) / 2 ? 1 : 0,
                room_before, room_after_write);
        _exit(0);
      },
      testing::ExitedWithCode(0), "blocks 1 empty 1 after 1 has 1 0");
  // Writes of a few kilobytes each fill the pipe's pages up: as many bytes
  // as the pipe holds go in without a reader (a write that started a page
  // of its own for each would leave a quarter of each page unused, and
  // block the process here), and what is left counts as no room.
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0) _exit(90);
        dup2(ends[1], STDOUT_FILENO);
        if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 65536) != 65536) _exit(91);
        PrepareOutput(false);
        alarm(10);
        std::string block(2999, 'x');
        block += '\n';
        for (int i = 0; i < 21; ++i) {
          EmitText(block);
          FlushOutput();
        }
        int unread = 0;
        ioctl(STDOUT_FILENO, FIONREAD, &unread);
        fprintf(stderr, "unread %d room %zu\n", unread, OutputRoom());
        _exit(0);
      },
      testing::ExitedWithCode(0), "unread 63000 room 0");
  EXPECT_EXIT(
      {
        char path[] = "/tmp/fegaus-output-XXXXXX";
        int fd = mkstemp(path);
        unlink(path);
        dup2(fd, STDOUT_FILENO);
        PrepareOutput(false);
        fprintf(stderr, "blocks %d room %d\n", OutputMayBlock() ? 1 : 0,
                OutputRoom() == SIZE_MAX ? 1 : 0);
        _exit(0);
      },
      testing::ExitedWithCode(0), "blocks 0 room 1");
}

// While a pass waits for its first line to be written, each line end is
// flushed; once the output has taken a write, lines are buffered again.
TEST_F(OutputDeathTest, TheFirstLineOfAPassIsWrittenAtOnce) {
  EXPECT_EXIT(
      {
        int ends[2];
        if (pipe(ends) != 0) _exit(90);
        dup2(ends[1], STDOUT_FILENO);
        PrepareOutput(false);
        WriteFirstLineAtOnce(true);
        bool before = OutputTakesLines();
        EmitText("first\n");
        LineEnded();
        size_t after_first = BufferedOutputBytes();
        EmitText("second\n");
        LineEnded();
        fprintf(stderr, "before %d taken %d buffered %zu\n", before ? 1 : 0,
                OutputTakesLines() ? 1 : 0, after_first + BufferedOutputBytes());
        _exit(0);
      },
      testing::ExitedWithCode(0), "before 0 taken 1 buffered 7");
}

}  // namespace
