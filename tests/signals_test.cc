#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

// Each case runs in a fresh process of its own: it installs the handlers and
// is ended by a signal.
class SignalsDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

constexpr int kSignalsThatEnd[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM};

// Outside a pass, a signal ends the process at once by that signal.
TEST_F(SignalsDeathTest, ASignalEndsTheProcessAtOnceOutsideAPass) {
  for (int signal_number : kSignalsThatEnd) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          CatchSignals();
          raise(signal_number);
          _exit(0);
        },
        testing::KilledBySignal(signal_number), "");
  }
}

// During a pass, a signal is only noted: the pass goes on to its end, and
// the program then ends by that signal, as if it had not been caught.
TEST_F(SignalsDeathTest, ASignalDuringAPassIsNotedAndEndsTheProgramAfterIt) {
  for (int signal_number : kSignalsThatEnd) {
    SCOPED_TRACE(signal_number);
    EXPECT_EXIT(
        {
          CatchSignals();
          HoldSignalEnds(true);
          raise(signal_number);
          raise(SIGTERM);  // the first one noted counts
          if (NotedEndSignal() != signal_number || !RunMustEnd()) _exit(2);
          HoldSignalEnds(false);
          if (NotedEndSignal() != signal_number) _exit(3);
          EndByNotedSignal();
          _exit(4);
        },
        testing::KilledBySignal(signal_number), "");
  }
}

// Without a noted signal and with an output that did not fail, the program
// ends as it would have: EndByNotedSignal returns.
TEST_F(SignalsDeathTest, NothingNotedEndsNothing) {
  EXPECT_EXIT(
      {
        CatchSignals();
        HoldSignalEnds(true);
        HoldSignalEnds(false);
        EndByNotedSignal();
        _exit(RunMustEnd() ? 1 : 7);
      },
      testing::ExitedWithCode(7), "");
}

// A signal ignored at start (nohup) stays ignored; SIGXFSZ is ignored, so
// that a file at its size limit fails the write instead.
TEST_F(SignalsDeathTest, IgnoredSignalsStayIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        CatchSignals();
        raise(SIGHUP);
        raise(SIGXFSZ);
        _exit(PipeSignalIgnored() ? 1 : 7);
      },
      testing::ExitedWithCode(7), "");
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        CatchSignals();
        raise(SIGPIPE);
        _exit(PipeSignalIgnored() ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

// abort() cannot wait for the end of a pass: it ends the process at once,
// held ends or not.
TEST_F(SignalsDeathTest, AnAbortDuringAPassEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        CatchSignals();
        HoldSignalEnds(true);
        abort();
      },
      testing::KilledBySignal(SIGABRT), "");
}

// During a pass on one thread, a stop (Ctrl+Z) is only noted; the process
// stops in StopIfNoted and goes on from there once continued.
TEST(StopsTest, AStopDuringAPassWaitsForStopIfNoted) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A group of its own, whose parent is in the session: a stop is not
    // thrown away as it would be in an orphaned group.
    setpgid(0, 0);
    HandleStops();
    HoldStops(true);
    raise(SIGTSTP);
    if (write(report[1], "n", 1) != 1) _exit(2);
    StopIfNoted();
    if (write(report[1], "c", 1) != 1) _exit(3);
    HoldStops(false);
    _exit(0);
  }
  close(report[1]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTSTP);
  // It ran on after the stop was sent, and stopped only in StopIfNoted.
  int waiting = 0;
  ioctl(report[0], FIONREAD, &waiting);
  EXPECT_EQ(waiting, 1);
  char mark = 0;
  if (waiting == 1) {
    EXPECT_EQ(read(report[0], &mark, 1), 1);
  }
  EXPECT_EQ(mark, 'n');
  if (WIFSTOPPED(status)) {
    kill(child, SIGCONT);
    EXPECT_EQ(read(report[0], &mark, 1), 1);
    EXPECT_EQ(mark, 'c');
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  close(report[0]);
}

}  // namespace
