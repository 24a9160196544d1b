// The program's messages that the console writes by itself, at ends it makes
// where the program can no longer speak: standard output failed, a signal
// ends the run, memory ran out. Handed to PrepareConsole at start.
#pragma once

#include "platform/console.h"

extern const ConsoleTexts kConsoleTexts;
