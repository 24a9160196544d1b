// The program's messages about ends it did not choose.
#pragma once

#include <string>

#include "platform/console.h"

// What the console writes by itself, at ends it makes where the program can
// no longer speak: standard output failed, a signal ends the run, memory ran
// out. Handed to PrepareConsole at start.
extern const ConsoleTexts kConsoleTexts;

// The name of a processor fault (the number of its signal, as
// RunCatchingFaults returns it), e.g. "Access violation (SIGSEGV)".
std::string FaultText(int fault);
