#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

}  // namespace
