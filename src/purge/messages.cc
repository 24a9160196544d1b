/*
 * Holds the German texts that the console writes by itself when output or memory fails, and turns
 * the number of a fault signal into an English name.
 */
#include "purge/messages.h"

#include <signal.h>

// Singular and plural are separate texts because noun and verb both change; "{}" marks the place
// of a value.
const ConsoleTexts kConsoleTexts = {
    .line_not_written = "fegaus: {} Zeile der Ausgabe konnte nicht geschrieben werden\n",
    .lines_not_written = "fegaus: {} Zeilen der Ausgabe konnten nicht geschrieben werden\n",
    .output_closed = "fegaus: die Ausgabe ist geschlossen ({}), das Programm endet\n",
    .output_failed = "fegaus: die Ausgabe kann nicht geschrieben werden ({}), das Programm endet\n",
    .no_memory =
        "fegaus: kein Speicher mehr, auch nicht für ein geordnetes Ende; das Programm endet\n",
};

std::string FaultText(int fault) {
  switch (fault) {
    case SIGSEGV:
      return "Access violation (SIGSEGV)";
    case SIGBUS:
      return "Bus error (SIGBUS)";
    case SIGFPE:
      return "Arithmetic fault (SIGFPE)";
    case SIGILL:
      return "Illegal instruction (SIGILL)";
    // Any other signal is shown by its number, as in "Processor fault (signal 5)".
    default:
      return "Processor fault (signal " + std::to_string(fault) + ")";
  }
}
