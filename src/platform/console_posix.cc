#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/console.h"

namespace {

constexpr size_t kMostTextBytes = 512;

ConsoleTexts texts;

// Writes `text` to standard error with `value` in place of its "{}". Put
// together on the stack: this also reports that memory ran out.
void WriteText(std::string_view text, std::string_view value) {
  char message[kMostTextBytes];
  size_t length = 0;
  auto append = [&](std::string_view piece) {
    size_t room = sizeof message - length;
    size_t taken = piece.size() < room ? piece.size() : room;
    if (taken == 0) return;  // an empty view may have no data at all
    memcpy(message + length, piece.data(), taken);
    length += taken;
  };
  size_t mark = text.find("{}");
  if (mark == std::string_view::npos) {
    append(text);
  } else {
    append(text.substr(0, mark));
    append(value);
    append(text.substr(mark + 2));
  }
  WriteError(std::string_view(message, length));
}

void WriteLinesNotWritten() {
  uint64_t lines = LinesNotWritten();
  if (lines == 0) return;
  char count[24];
  int length = snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(lines));
  WriteText(lines == 1 ? texts.line_not_written : texts.lines_not_written,
            std::string_view(count, static_cast<size_t>(length)));
}

}  // namespace

void PrepareConsole(bool countdown_follows, const ConsoleTexts& end_texts) {
  texts = end_texts;
  PrepareCellWidths();
  PrepareTerminal();
  PrepareOutput(OutputIsTerminal());
  CatchSignals();
  // Before the input's settings are saved: where both are one terminal,
  // those saved then hold NOFLSH, and RestoreConsole clears it last.
  if (!OutputCaptured() && KeepQueuedOutput()) HandleStops();
  // A run without a countdown never tests for a key: the terminal stays as
  // it is.
  if (countdown_follows && PrepareKeyboardInput()) {
    HandleStops();
    StartKeyboardInput();
  }
}

void RestoreConsole() {
  LeaveScreen();
  FlushOutput();
  EndKeyboardInput();
  HandTerminalBack();
}

void EndByNotedSignal() {
  int signal_number = NotedEndSignal();
  int failure = OutputFailure();
  if (signal_number == 0 && failure == 0) return;
  WriteLinesNotWritten();
  if (signal_number == 0 || (signal_number == SIGPIPE && PipeSignalIgnored())) {
    // The output failed, or the parent asked not to be ended by SIGPIPE:
    // end as a program does whose output failed, with a message and a
    // failure code.
    if (failure == 0) failure = EPIPE;
    WriteText(failure == EPIPE ? texts.output_closed : texts.output_failed, strerror(failure));
    _exit(1);
  }
  EndAsIfUncaught(signal_number);
}

void EndWithoutMemory(uint64_t lines_not_written) {
  FlushOutput();
  CountLinesNotWritten(lines_not_written);
  WriteLinesNotWritten();
  WriteText(texts.no_memory, {});
  // As a signal handler does it: nothing here asks for memory.
  ResetColorsNow();
  HandTerminalBack();
  _exit(1);
}
