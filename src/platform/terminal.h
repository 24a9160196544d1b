// The screen: text, line ends, colours and cursor on standard output.
//
// When standard output is a terminal (and TERM is set and not "dumb"), the
// screen is driven with ANSI/xterm sequences and the cursor is tracked here,
// so that a character put into the last column moves the cursor to column 1
// of the next row at once (the wrap is not deferred as in xterm). When it is
// not a terminal, only text and LF line ends are written (see output.h for
// the journal). Everything goes into the output buffer of output.h.
#pragma once

#include <string>
#include <string_view>

// Decides whether standard output is a terminal driven with sequences, and
// whether it gets colours: only a terminal does, and not with NO_COLOR set
// and not empty. Reads the terminal's size, and again after each SIGWINCH.
// When standard output is no terminal but standard error is, the terminal
// bell sounds once there.
void PrepareTerminal();

// From now on PrepareTerminal takes standard output for plain lines, even
// where it is a terminal (as one that an MPI launcher hands its processes).
void WritePlainLines();

// True when standard output is a terminal that is driven with sequences.
bool OutputIsTerminal();

// Blanks the screen and puts the cursor at column 1, row 1.
void ClearScreen();

// Later text has colour `color` (0-15, text palette order) as its foreground.
void SetTextColor(int color);

// Moves the cursor to `column`, `row` (from 1 at the top left). A position
// outside the terminal's size leaves the cursor where it is.
void GotoXY(int column, int row);

// Writes UTF-8 text at the cursor.
void WriteStr(std::string_view text);
void WriteChar(char c);
void WriteNumber(long value);

// Ends the line: CR LF on a terminal, LF otherwise.
void WriteLF();

// For the end of the run: sets the terminal's own colours back when colours
// were written, and leaves the cursor at column 1 of an empty row below the
// text on the screen, so that the shell's prompt lands on no text.
void LeaveScreen();

// Sets the terminal's own colours back at once, when colours were written,
// with a single write past the buffer. Safe in a signal handler.
void ResetColorsNow();

// For tests: from now on output is collected in memory instead of being
// written, as for a terminal of `columns` x `rows` (or for a file when
// `terminal` is false, the journal when `journal` is true too), with colour
// sequences when `colors` is true. The cursor starts at column 1, row 1.
// Take what was collected with TakeCapturedOutput (output.h).
void CaptureConsoleOutput(bool terminal, int columns, int rows, bool colors, bool journal = false);

// For tests: the tracked cursor position.
int CursorColumn();
int CursorRow();
