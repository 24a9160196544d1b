#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/display_text.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace {

constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr char kLineEnd[] = "\r\n";
constexpr char kTerminalColors[] = "\x1b[0m";
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;
constexpr int kTabWidth = 8;

// Text palette order (black, blue, green, cyan, red, magenta, brown, grey)
// to the terminal's colour numbers.
constexpr int kTerminalColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Screen {
  bool terminal = false;  // a terminal that understands ANSI sequences
  bool colors = false;
  int columns = kDefaultColumns;
  int rows = kDefaultRows;
  int column = 1;  // the tracked cursor
  int row = 1;
  int lowest_text_row = 0;  // the lowest row that shows text, 0 for none
  int background = 0;       // terminal colour number; nothing changes it
};

Screen screen;

// Written by the signal handlers, so only flags.
volatile sig_atomic_t window_changed = 0;
volatile sig_atomic_t colors_written = 0;  // the terminal shows our colours now

void ReadWindowSize() {
  struct winsize size;
  memset(&size, 0, sizeof(size));
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) memset(&size, 0, sizeof(size));
  screen.columns = size.ws_col > 0 ? size.ws_col : kDefaultColumns;
  screen.rows = size.ws_row > 0 ? size.ws_row : kDefaultRows;
  if (screen.column > screen.columns) screen.column = screen.columns;
  if (screen.row > screen.rows) screen.row = screen.rows;
}

void RefreshWindowSize() {
  if (OutputCaptured() || !screen.terminal || !window_changed) return;
  window_changed = 0;
  ReadWindowSize();
}

void NoteWindowChange(int) { window_changed = 1; }

// The old console moved the cursor to the next row as soon as a character
// filled the last column; xterm-like terminals wait for the next character.
// Writing CR LF at once makes both agree, so that a full row followed by a
// line end leaves an empty row.
void NextRow() {
  screen.column = 1;
  if (screen.row < screen.rows) {
    ++screen.row;
  } else if (screen.lowest_text_row > 0) {
    --screen.lowest_text_row;  // the screen scrolled up one row
  }
}

void WrapNow() {
  EmitBytes(kLineEnd);
  NextRow();
}

void WriteControlToTerminal(char32_t code_point, std::string_view bytes) {
  switch (code_point) {
    case '\n':
      // A CR of its own is added where the terminal would not be at column 1.
      EmitBytes(screen.column == 1 ? "\n" : kLineEnd);
      NextRow();
      break;
    case '\r':
      EmitBytes(bytes);
      screen.column = 1;
      break;
    case '\t': {
      EmitBytes(bytes);
      int next_stop = (screen.column - 1) / kTabWidth * kTabWidth + kTabWidth + 1;
      screen.column = next_stop < screen.columns ? next_stop : screen.columns;
      break;
    }
    default:
      EmitBytes(bytes);  // no visible cell
  }
}

void WriteToTerminal(std::string_view text) {
  RefreshWindowSize();
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t code_point = 0;
    size_t length = DecodeUtf8(text, pos, code_point);
    int width = 1;  // a terminal shows an invalid byte as one replacement cell
    if (length == 0) {
      length = 1;
    } else if (IsControl(code_point)) {
      WriteControlToTerminal(code_point, text.substr(pos, length));
      pos += length;
      continue;
    } else {
      width = CellWidth(code_point);
    }
    // A wide character that does not fit into the rest of the row starts the
    // next one, as xterm does; the cell left over stays blank.
    if (screen.column > 1 && screen.column + width - 1 > screen.columns) WrapNow();
    EmitBytes(text.substr(pos, length));
    if (screen.row > screen.lowest_text_row) screen.lowest_text_row = screen.row;
    screen.column += width;
    if (screen.column > screen.columns) WrapNow();
    pos += length;
  }
}

void WriteToFile(std::string_view text) {
  // Line ends in a file are LF alone, also for a CR LF inside a text.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t cr_lf = text.find("\r\n", pos);
    if (cr_lf == std::string_view::npos) {
      EmitText(text.substr(pos));
      break;
    }
    EmitText(text.substr(pos, cr_lf - pos));
    pos = cr_lf + 1;
  }
}

bool plain_lines = false;  // see WritePlainLines

}  // namespace

void WritePlainLines() { plain_lines = true; }

void PrepareTerminal() {
  const char* term = getenv("TERM");
  bool known_terminal = term != nullptr && strcmp(term, "dumb") != 0;
  screen.terminal = !plain_lines && isatty(STDOUT_FILENO) && known_terminal;
  // NO_COLOR set and not empty asks for no colour at all (no-color.org).
  const char* no_color = getenv("NO_COLOR");
  bool color_refused = no_color != nullptr && no_color[0] != '\0';
  screen.colors = screen.terminal && !color_refused;
  if (screen.terminal) {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = NoteWindowChange;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    ReadWindowSize();
  } else if (!OutputCaptured() && isatty(STDERR_FILENO) && known_terminal) {
    // The output goes elsewhere while a person watches the terminal: the
    // bell tells them so.
    WriteError("\a");
  }
}

bool OutputIsTerminal() { return screen.terminal; }

void ClearScreen() {
  if (!screen.terminal) return;
  EmitBytes(kClearScreen);
  screen.column = 1;
  screen.row = 1;
  screen.lowest_text_row = 0;
}

void SetTextColor(int color) {
  if (!screen.colors) return;
  color &= 0x0f;
  // Appended piece by piece: GCC 12 at -O3 takes a chain of operator+ on
  // strings for an overlapping memcpy (-Wrestrict) and fails the build.
  std::string sequence = "\x1b[0;";
  sequence += std::to_string(40 + screen.background);
  if (color >= 8) sequence += ";1";
  sequence += ';';
  sequence += std::to_string(30 + kTerminalColor[color & 7]);
  sequence += 'm';
  EmitBytes(sequence);
  colors_written = 1;
}

void GotoXY(int column, int row) {
  if (!screen.terminal) return;
  RefreshWindowSize();
  if (column < 1 || column > screen.columns || row < 1 || row > screen.rows) return;
  EmitBytes("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
  screen.column = column;
  screen.row = row;
}

void WriteStr(std::string_view text) {
  if (screen.terminal) {
    WriteToTerminal(text);
  } else {
    WriteToFile(text);
  }
}

void WriteChar(char c) { WriteStr(std::string_view(&c, 1)); }

void WriteNumber(long value) { WriteStr(std::to_string(value)); }

void WriteLF() {
  if (screen.terminal) {
    RefreshWindowSize();
    EmitBytes(kLineEnd);
    NextRow();
  } else {
    EmitText("\n");
  }
  LineEnded();
}

void LeaveScreen() {
  if (colors_written) {
    EmitBytes(kTerminalColors);
    colors_written = 0;
  }
  if (!screen.terminal) return;
  if (screen.row > screen.lowest_text_row) {
    if (screen.column != 1) WriteStr("\r");
    return;
  }
  if (screen.row < screen.lowest_text_row) GotoXY(1, screen.lowest_text_row);
  WriteLF();
}

void ResetColorsNow() {
  if (!colors_written) return;
  colors_written = 0;
  ssize_t written = write(STDOUT_FILENO, kTerminalColors, sizeof kTerminalColors - 1);
  (void)written;
}

void CaptureConsoleOutput(bool terminal, int columns, int rows, bool colors, bool journal) {
  PrepareCellWidths();
  screen = Screen{};
  colors_written = 0;
  CaptureOutput(!terminal && journal);
  screen.terminal = terminal;
  screen.colors = colors;
  screen.columns = columns;
  screen.rows = rows;
}

int CursorColumn() { return screen.column; }
int CursorRow() { return screen.row; }
