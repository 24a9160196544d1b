#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/faults.h"

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

sigjmp_buf fault_return;
pthread_t guarded_thread;

// Only the thread that runs the guarded body can return into it. A fault on
// another thread (one of a pass's) ends the process by that fault: the
// handler steps aside and the instruction faults again.
void OnFault(int signal_number) {
  if (!pthread_equal(pthread_self(), guarded_thread)) {
    signal(signal_number, SIG_DFL);
    return;
  }
  siglongjmp(fault_return, signal_number);
}

// The guarded thread's alternate signal stack before the guard's own: put
// back once the body has run, so that a thread that ends afterwards (the
// guarded body may run on one other than the main thread) releases only
// what it set up itself.
stack_t previous_stack = {};
bool stack_replaced = false;

void InstallHandlers() {
  // A stack overflow leaves no stack for the handler: give it its own.
  constexpr size_t kStackSize = 64 * 1024;
  static char* alternate_stack = static_cast<char*>(std::malloc(kStackSize));
  if (alternate_stack != nullptr) {
    stack_t stack = {};
    stack.ss_sp = alternate_stack;
    stack.ss_size = kStackSize;
    stack_replaced = sigaltstack(&stack, &previous_stack) == 0;
  }
  struct sigaction action = {};
  action.sa_handler = OnFault;
  action.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFaultSignals) sigaction(signal_number, &action, nullptr);
}

void ResetHandlers() {
  for (int signal_number : kFaultSignals) signal(signal_number, SIG_DFL);
  if (stack_replaced) sigaltstack(&previous_stack, nullptr);
  stack_replaced = false;
}

}  // namespace

int RunCatchingFaults(void (*body)(void*), void* context) {
  guarded_thread = pthread_self();
  int fault = sigsetjmp(fault_return, 1);
  if (fault != 0) {
    // A second fault while the report is written ends the process at once.
    ResetHandlers();
    return fault;
  }
  InstallHandlers();
  body(context);
  ResetHandlers();
  return 0;
}

void EndAfterFault(int exit_code) { _exit(exit_code); }
