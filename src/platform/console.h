// The console as a whole: made ready at start and handed back at every end
// the program makes. Its parts each have their own header, which a unit that
// uses one part includes:
//   output.h          the output buffer, back-pressure, journal priorities
//   terminal.h        the screen: text, colours, cursor
//   terminal_modes.h  NOFLSH, the keyboard's input mode, the key test
//   signals.h         signals that end or stop the process, held while a pass runs
//   display_text.h    UTF-8, cell widths and names made safe to show
// This header includes them all, for the program's start and end.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/display_text.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"

// The program's own words for the ends that the console makes by itself,
// each a whole message for standard error, ending with its line end. A "{}"
// in a text stands for the count of lines, or in `output_closed` and
// `output_failed` for the system's text of the error. The texts are written
// without asking for memory, so each, the count or error put in, must fit
// into 512 bytes; they must stay valid for the whole run.
struct ConsoleTexts {
  std::string_view line_not_written;   // one line of standard output was lost
  std::string_view lines_not_written;  // more than one
  std::string_view output_closed;      // standard output is a closed pipe (EPIPE)
  std::string_view output_failed;      // any other write error
  std::string_view no_memory;          // memory ran out, even for an end in order
};

// Makes the console ready for the run: decides how output is written
// (terminal.h, output.h), installs the signal handlers (signals.h), and when
// standard output is a terminal, sets NOFLSH there and hands the terminal
// back while the process is stopped (Ctrl+Z). When `countdown_follows`, it
// also saves the terminal settings of standard input and switches it to
// non-canonical input without echo (signal keys stay on); every end puts
// them back. `texts` are what EndByNotedSignal and EndWithoutMemory write.
void PrepareConsole(bool countdown_follows, const ConsoleTexts& texts);

// Flushes the output buffer, sets the terminal's own colours back when
// colours were written, leaves the cursor at column 1 of an empty row below
// the text on the screen, and puts the terminal settings back as they were
// at start, keeping pending input. Called at every end the program makes.
void RestoreConsole();

// Ends the process by the noted signal, as if it had not been caught. Call
// RestoreConsole first. Returns only when no signal is noted and the
// output did not fail. When standard output failed, or where SIGPIPE was
// ignored at start and the pipe was closed, the process ends with the text
// `output_failed` or `output_closed` on standard error and exit code 1.
// Either way the count of the lines that could not be written goes to
// standard error first (`line_not_written`, `lines_not_written`).
void EndByNotedSignal();

// Ends the process with exit code 1 when memory has run out beyond the
// reserve, so that not even the end of a pass can be had in order: writes
// what is buffered, counts `lines_not_written` (held elsewhere) with the
// lines given up, writes their count and `no_memory` on standard error and
// restores the terminal, asking for no memory on the way. Standard output's
// writer must not run on another thread meanwhile.
[[noreturn]] void EndWithoutMemory(uint64_t lines_not_written);
