// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) as ends of a run that
// the program reports itself.
#pragma once

#include <string>

// Runs body(context) with handlers (on their own stack, so that a stack
// overflow is caught too) that turn a processor fault into an early return.
// Returns 0 when the body returned, else the number of the fault's signal.
// After a fault the process must end soon: the body was cut off mid-way.
int RunCatchingFaults(void (*body)(void*), void* context);

// A text that names the fault, e.g. "Access violation (SIGSEGV)".
std::string FaultName(int fault);
