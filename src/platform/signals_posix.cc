#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/output.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"

namespace {

// Every signal whose default is to end the process, apart from the
// processor faults and SIGXFSZ (both handled elsewhere): each ends the
// run in order, the terminal restored. The real-time signals are added
// by their range.
constexpr int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,    SIGPIPE,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
// Those that the process may raise itself, where it cannot go on.
constexpr int kSignalsThatCannotWait[] = {SIGABRT, SIGTRAP, SIGSYS};

// Written by the signal handlers, so only flags.
volatile sig_atomic_t signal_ends_held = 0;
volatile sig_atomic_t stops_held = 0;  // a stop (Ctrl+Z) waits for StopIfNoted
volatile sig_atomic_t stop_noted = 0;
volatile sig_atomic_t stop_handled = 0;  // SIGTSTP and SIGCONT caught
// Read by every thread of a pass; lock-free, so the handlers may set it.
std::atomic<int> noted_end_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
bool pipe_signal_ignored = false;

void SetHandler(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

bool IgnoredAtStart(int signal_number) {
  struct sigaction current;
  return sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// A signal ignored at start (nohup, a background job of a shell without job
// control) stays ignored.
void CatchUnlessIgnored(int signal_number, void (*handler)(int), int flags) {
  if (IgnoredAtStart(signal_number)) return;
  SetHandler(signal_number, handler, flags);
}

// While a pass runs, only notes the signal: the pass ends in order and the
// program then ends by it. Otherwise ends the process by the same signal at
// once, as if it had not been caught, once the terminal has its settings and
// colours back; nothing else is written.
void EndBySignal(int signal_number) {
  if (signal_ends_held) {
    int none = 0;
    noted_end_signal.compare_exchange_strong(none, signal_number);
    return;
  }
  int saved_errno = errno;
  HandTerminalBack();
  ResetColorsNow();
  SetHandler(signal_number, SIG_DFL, 0);
  raise(signal_number);  // delivered when the handler returns
  errno = saved_errno;
}

// A signal that cannot wait for the pass: abort() in a library, a trap, a
// system call refused by a filter, all raised by the process itself. The
// terminal is restored, and the process ends by it when the handler
// returns. Sent by another process, it ends the run as SIGTERM does.
void EndBySignalNow(int signal_number, siginfo_t* info, void*) {
  bool own = info == nullptr || info->si_code > 0 || info->si_pid == getpid();
  if (own) {
    signal_ends_held = 0;
  }
  EndBySignal(signal_number);
}

// While a pass on one thread runs, a stop is only noted: the pass stops in
// StopIfNoted between two entries, once every line so far is written.
// Otherwise the terminal gets its settings back and the process stops at
// once; on SIGCONT they are taken up again.
void StopBySignal(int signal_number) {
  if (stops_held) {
    stop_noted = 1;
    return;
  }
  int saved_errno = errno;
  HandTerminalBackForStop();
  SetHandler(signal_number, SIG_DFL, 0);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here
  SetHandler(signal_number, StopBySignal, SA_RESTART);
  errno = saved_errno;
}

void ContinueAfterStop(int) {
  int saved_errno = errno;
  TakeTerminalUpAfterStop();
  errno = saved_errno;
}

}  // namespace

void CatchSignals() {
  pipe_signal_ignored = IgnoredAtStart(SIGPIPE);
  // SA_RESTART: a signal that is only noted must not cut a write short.
  for (int signal_number : kEndingSignals) {
    CatchUnlessIgnored(signal_number, EndBySignal, SA_RESTART);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    CatchUnlessIgnored(signal_number, EndBySignal, SA_RESTART);
  }
  for (int signal_number : kSignalsThatCannotWait) {
    if (IgnoredAtStart(signal_number)) continue;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = EndBySignalNow;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
  // A file grown to its size limit (ulimit -f) refuses the write with
  // EFBIG instead, which ends the run as any failed write does: with a
  // message, and every deletion shown or counted.
  signal(SIGXFSZ, SIG_IGN);
}

void HandleStops() {
  if (stop_handled) return;
  stop_handled = 1;
  CatchUnlessIgnored(SIGTSTP, StopBySignal, SA_RESTART);
  SetHandler(SIGCONT, ContinueAfterStop, SA_RESTART);
}

bool PipeSignalIgnored() { return pipe_signal_ignored; }

void HoldSignalEnds(bool hold) {
  if (hold) {
    signal_ends_held = 1;
    // The first line of a pass is written at once: an output that cannot
    // take it ends the pass after the entry at hand.
    WriteFirstLineAtOnce(true);
    return;
  }
  // Once released, a signal ends the process at once: nothing of the pass
  // may still wait in the buffer then.
  WriteFirstLineAtOnce(false);
  FlushOutput();
  signal_ends_held = 0;
}

void HoldStops(bool hold) {
  if (!hold) StopIfNoted();
  stops_held = hold ? 1 : 0;
}

bool StopNoted() { return stop_noted != 0; }

void StopIfNoted() {
  if (!stop_noted) return;
  stop_noted = 0;
  FlushOutput();
  sig_atomic_t held = stops_held;
  stops_held = 0;
  StopBySignal(SIGTSTP);  // returns once the process is continued
  stops_held = held;
}

int NotedEndSignal() { return noted_end_signal.load(std::memory_order_relaxed); }

bool RunMustEnd() { return NotedEndSignal() != 0 || OutputFailure() != 0; }

void EndAsIfUncaught(int signal_number) {
  SetHandler(signal_number, SIG_DFL, 0);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // only for a signal whose default is not to end
}
