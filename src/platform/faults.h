// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) as ends of a run that
// the program reports itself.
#pragma once

// Runs body(context) with handlers (on their own stack, so that a stack
// overflow is caught too) that turn a processor fault into an early return.
// Returns 0 when the body returned, else the number of the fault's signal.
// After a fault the process must end soon: the body was cut off mid-way.
int RunCatchingFaults(void (*body)(void*), void* context);

// Ends the process at once with `exit_code`, running no destructors and no
// exit handlers: after a fault nothing the cut-off run left behind can be
// trusted. Flush the output first.
[[noreturn]] void EndAfterFault(int exit_code);
