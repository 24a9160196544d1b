// Console services: text, line ends, colours and cursor on standard output,
// and the key test on standard input.
//
// All output goes through one buffer in this process; it is flushed before
// every sleep, before every key test and at every end. When standard output is
// a terminal, the screen is driven with ANSI/xterm sequences and the cursor is
// tracked here, so that a character put into the last column moves the cursor
// to column 1 of the next row at once (the wrap is not deferred as in xterm).
// When it is not a terminal, only text and LF line ends are written; when it
// is the journal, each line begins with its priority.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decides how output is written (terminal or not, colours or not) and
// installs the handlers for SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE and
// every other signal whose default is to end the process (see
// HoldSignalEnds; SIGABRT, SIGTRAP and SIGSYS that the process raises
// itself end it at once, the terminal restored). SIGXFSZ is ignored, so
// that a file at its size limit fails the write as a full disk does. When
// standard output is a terminal, it sets NOFLSH there for the run, so that
// Ctrl+C does not throw away lines already written, and hands the terminal
// back while the process is stopped (Ctrl+Z). When `countdown_follows`, it
// also saves the terminal
// settings of standard input and switches it to non-canonical input without
// echo (signal keys stay on); every end puts them back. Colours are written
// only to a terminal, and not with NO_COLOR set and not empty. When standard
// output is no terminal but standard error is, the terminal bell sounds once
// there.
void PrepareConsole(bool countdown_follows);

// Flushes the output buffer, sets the terminal's own colours back when
// colours were written, leaves the cursor at column 1 of an empty row below
// the text on the screen, and puts the terminal settings back as they were
// at start, keeping pending input. Called at every end the program makes.
void RestoreConsole();

// With `hold` (while a pass runs), a signal that ends the process is only
// noted: the pass finishes the entry at hand and unwinds, and the program
// then ends through EndByNotedSignal. Without it, such a signal ends the
// process at once (after putting the terminal back). While held, the first
// line end written is flushed at once, so that an output that cannot be
// written is known after one entry. Releasing the hold flushes the output
// first; a signal noted meanwhile stays noted.
void HoldSignalEnds(bool hold);

// With `hold` (while a pass on one thread runs), a stop (SIGTSTP, Ctrl+Z) is
// only noted, and the process stops in StopIfNoted, once every line so far
// is written. Without it, a stop hands the terminal back and stops the
// process at once. Releasing the hold takes a stop noted meanwhile.
void HoldStops(bool hold);

// Stops the process when a stop was noted while stops were held: flushes
// the output, hands the terminal back as it was (input mode, NOFLSH), and
// stops. Returns once the process is continued, the program's terminal
// settings taken up again.
void StopIfNoted();

// True when a stop was noted while stops were held, and StopIfNoted has not
// taken it yet. Safe to ask on any thread, and cheap.
bool StopNoted();

// The signal that asked the process to end while ends were held, or 0.
int NotedEndSignal();

// True once the run is to end before its time: a signal was noted while
// ends were held, or standard output failed (a write refused with any
// error, or standard output closed or read-only at start).
bool RunMustEnd();

// Writes what is buffered and tells whether standard output can still be
// written: false once it failed. A pass asks before it deletes anything.
bool CheckOutput();

// Ends the process by the noted signal, as if it had not been caught. Call
// RestoreConsole first. Returns only when no signal is noted and the
// output did not fail. When standard output failed, or where SIGPIPE was
// ignored at start and the pipe was closed, the process ends with a message
// on standard error naming the failure and exit code 1. Either way a count
// of the lines that could not be written goes to standard error first.
void EndByNotedSignal();

// Writes whatever is buffered to standard output. Where standard output can
// block (a pipe, a terminal), it waits for room; once the run is asked to
// end, a reader that makes no room for 0.4 seconds in a row is given up.
// A write that fails ends the run (see RunMustEnd); after it, nothing more
// is written and the lines given up are counted.
void FlushOutput();

// False from HoldSignalEnds(true) until standard output has taken a write:
// until then, nothing shows that it can take the lines of a pass.
bool OutputTakesLines();

// True when standard output may make a write wait (a pipe, a terminal, a
// socket), false for a file.
bool OutputMayBlock();

// How many bytes standard output can take now without a wait, where it
// can tell: the free room of a pipe. SIZE_MAX where it cannot tell.
size_t OutputRoom();

// Where standard output is a pipe, waits until it has `bytes` free (or as
// much as it can have), the program is asked to end, or the pipe is
// closed. Returns at once for any other output.
void WaitForOutputRoom(size_t bytes);

// The bytes written to the buffer and not yet to standard output.
size_t BufferedOutputBytes();

// Ends the process with exit code 1 when memory has run out beyond the
// reserve, so that not even the end of a pass can be had in order: writes
// what is buffered, counts `lines_not_written` (held elsewhere) with the
// lines given up, says so on standard error and restores the terminal,
// asking for no memory on the way. Standard output's writer must not run
// on another thread meanwhile.
[[noreturn]] void EndWithoutMemory(uint64_t lines_not_written);

// Writes `text` to standard error at once (after what is buffered for
// standard output).
void WriteError(std::string_view text);

// Syslog priorities of lines, as sd-daemon(3) prefixes them.
constexpr int kLineError = 3;
constexpr int kLineWarning = 4;
constexpr int kLineNotice = 5;
constexpr int kLineInfo = 6;

// The line at hand is of `priority` (kLineError...kLineInfo), when set
// before its first character; after its line end, lines are kLineInfo
// again. Where standard output is the journal (JOURNAL_STREAM names its
// device and inode), each line begins with "<N>", so that journald stores
// it with that priority; elsewhere nothing changes. The same holds for the
// lines written to standard error, which are all kLineError.
void SetLinePriority(int priority);

// True when standard output is a terminal that is driven with sequences.
bool OutputIsTerminal();

// True when a key can ever be waiting on standard input: it is a terminal,
// a pipe, a socket or a file. Closed, /dev/null or another device: false.
bool KeysCanArrive();

// From now on, what is typed on the terminal of standard input is not for
// the shell: every end of the program throws it away before it hands the
// terminal back. Until called, every end keeps pending input.
void DropInputAtEnd();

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

// True while a keystroke (a byte) is waiting on standard input. Nothing is
// read: a second call gives the same answer. End of file never counts.
bool KeyWaiting();

// Makes a text safe to show: control characters (C0, DEL, C1), characters
// that show as nothing or reorder the text (zero-width characters,
// bidirectional controls such as U+202E, the byte order mark, the line and
// paragraph separators and the other default-ignorable code points) and
// bytes that are not UTF-8 are written as "\xNN" escapes, one per byte
// (and "\n", "\t" as such), a backslash as "\\"; the rest is kept. So
// every shown text stands for one text, and reads as it is.
std::string DisplayText(std::string_view text);

// For tests: from now on output is collected in memory instead of being
// written, as for a terminal of `columns` x `rows` (or for a file when
// `terminal` is false, the journal when `journal` is true too), with colour
// sequences when `colors` is true. The cursor starts at column 1, row 1.
void CaptureConsoleOutput(bool terminal, int columns, int rows, bool colors, bool journal = false);

// For tests: returns and clears what was collected since the last call.
std::string TakeCapturedOutput();

// For tests: the tracked cursor position.
int CursorColumn();
int CursorRow();
