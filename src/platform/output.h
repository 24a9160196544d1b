// Standard output and standard error: one buffer for standard output in this
// process, written in full where a write can wait (pipe, terminal, socket),
// with back-pressure towards a slow reader, a count of the lines that could
// not be written, and journal priorities where the output is the journal.
//
// The buffer is allocated once at start: writing into it, flushing it and
// writing to standard error then never ask for memory, so that the lines of
// a pass and the last messages can be written when memory has run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Looks at what standard output and standard error are (a pipe, a file, the
// journal) and allocates the buffer. A standard output closed at start gets
// /dev/null in its place, so that no descriptor opened later takes it over,
// and the output counts as failed; one opened read-only counts as failed
// too. Output to a terminal driven with sequences (`terminal`) is never
// taken for the journal. Does nothing while output is captured.
void PrepareOutput(bool terminal);

// Puts `bytes` into the buffer as they are (terminal sequences, or text
// already in the terminal's form); the buffer is flushed when it fills.
void EmitBytes(std::string_view bytes);

// Puts the text of a file, a pipe or the journal into the buffer; in the
// journal every line begins with its priority (see SetLinePriority).
void EmitText(std::string_view text);

// Called after each line end: while the first line of a pass has not been
// written (see WriteFirstLineAtOnce), the buffer is flushed at once.
void LineEnded();

// With `at_once`, the next line end is flushed at once, so that an output
// that cannot be written is known after one entry; the first write that
// takes anything, or `at_once` false, ends it.
void WriteFirstLineAtOnce(bool at_once);

// Writes whatever is buffered to standard output. Where standard output can
// block (a pipe, a terminal), it waits for room; once the run is asked to
// end (RunMustEnd), a reader that makes no room for 0.4 seconds in a row is
// given up. A write that fails ends the run (see RunMustEnd), unless it is
// a closed pipe that SIGPIPE reports, or a reader given up; after any
// failure nothing more is written and the lines given up are counted.
void FlushOutput();

// Writes what is buffered and tells whether standard output can still be
// written: false once it failed. A pass asks before it deletes anything.
bool CheckOutput();

// The errno of the write to standard output that failed (EBADF when it was
// closed or read-only at start), or 0. Once set, the run is to end.
int OutputFailure();

// Lines that could not be written to standard output, counted each once
// (a line torn by a write that stopped in its middle counts as lost).
uint64_t LinesNotWritten();

// Adds `lines` held elsewhere that will never be written to the count.
void CountLinesNotWritten(uint64_t lines);

// False from WriteFirstLineAtOnce(true) until standard output has taken a
// write: until then, nothing shows that it can take the lines of a pass.
bool OutputTakesLines();

// True when standard output may make a write wait (a pipe, a terminal, a
// socket), false for a file.
bool OutputMayBlock();

// The reader of standard output takes whatever is written at once and
// keeps it (mpirun, which forwards a rank's output): what may wait for it
// is then bounded as for a file, not by the room of the pipe, which tells
// nothing of that reader. Writes still wait for room as into any pipe.
void OutputReaderKeepsAll();

// How many bytes standard output can take now without a wait, where it
// can tell: the free room of a pipe. SIZE_MAX where it cannot tell.
size_t OutputRoom();

// Whether OutputRoom would be at least `bytes`; asks the pipe only when
// what was written since it was last asked leaves that in doubt.
bool OutputHasRoomFor(size_t bytes);

// Where standard output is a pipe, waits until it has `bytes` free (or as
// much as it can have), the program is asked to end, or the pipe is
// closed. Returns at once for any other output.
void WaitForOutputRoom(size_t bytes);

// The bytes written to the buffer and not yet to standard output.
size_t BufferedOutputBytes();

// Writes `text` to standard error at once (after what is buffered for
// standard output). Failures go unreported: there is no place left to
// report them. Asks for no memory.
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

// For tests: from now on output is collected in memory instead of being
// written, for a file, or for the journal when `journal` is true. What was
// collected before is thrown away.
void CaptureOutput(bool journal);

// True while output is collected in memory (see CaptureOutput).
bool OutputCaptured();

// For tests: returns and clears what was collected since the last call.
std::string TakeCapturedOutput();
