#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/output.h"
#include "platform/signals.h"

namespace {

constexpr size_t kFlushThreshold = 64 * 1024;
constexpr size_t kBufferCapacity = 2 * kFlushThreshold;
// A write that would block waits for room in slices of this many
// milliseconds; once the program is asked to end, a reader that makes no
// room for this many slices in a row is given up, so that one that stopped
// reading cannot hold up the end, while one that reads slowly loses nothing.
constexpr int kWriteWaitSliceMs = 50;
constexpr int kWriteWaitSlicesAfterEnd = 8;
// A wait for more room than a pipe has free looks again this often.
constexpr int kRoomWaitMs = 2;

struct Output {
  std::string buffer;
  bool capturing = false;
  bool journal = false;     // standard output is the journal: lines carry priorities
  bool line_begun = false;  // of the journal's line at hand, its priority was written
  int line_priority = kLineInfo;
};

Output output;

// Read by every thread of a pass. Set, the run is to end.
std::atomic<int> output_failure{0};
bool output_broken = false;     // standard output failed or was given up: nothing more is tried
bool output_may_block = false;  // standard output is a pipe, terminal or socket
bool output_is_pipe = false;
bool reader_keeps_all = false;  // see OutputReaderKeepsAll
// A room that standard output's pipe had at least when it was last read
// (see ReadPipeRoom), less what was written since: its reader only ever
// makes room. Asked for every line of a pass on several threads, the pipe
// is read again only when this does not suffice.
size_t pipe_room_at_least = 0;
// The bytes in the last page of standard output's pipe, as far as this
// program wrote them (0: none, or not known; see WriteAll).
size_t pipe_tail = 0;
bool flush_each_line = false;  // a pass runs, and nothing of it has been written yet
uint64_t lost_lines = 0;       // lines that could not be written
bool lost_line_open = false;   // the last byte given up ended no line: it is counted
bool reader_given_up = false;  // a write found no room for too long after an end was asked
bool error_journal = false;    // standard error is the journal: its lines are errors

// poll() on the kernel's own clock, for `ms` milliseconds. A reader's pace
// is real time: a library preloaded to change the program's idea of time
// (faketime, say, which runs the countdown faster) must not shorten the
// wait that gives a reader up, or a reader that keeps up looks stalled.
int PollRealTime(struct pollfd* fds, int ms) {
  struct timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_ppoll, fds, fds == nullptr ? 0 : 1, &timeout, nullptr, 0));
}

// The size of the pages that a pipe keeps its bytes in.
size_t PipePage() {
  static const size_t page = [] {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return page;
}

// Writes as much of `bytes` to `fd` as it takes and removes that from the
// front. Where a write could block (`may_block`: a pipe, a terminal, a
// socket), it first waits for room, and writes no more than a pipe takes
// at once, so that it is never stuck in the write itself; once the program
// is asked to end, a reader that makes no room within a few slices is
// given up. Returns 0, the errno of the failed write, or ETIMEDOUT for a
// reader given up.
//
// With `tail` (the pipe's last page, see pipe_tail), each write fills that
// page up before the next starts a new one. A pipe appends a write to its
// last page only where the whole write fits there; otherwise the rest of
// that page stays unused for as long as the page is unread. Writes of a
// few kilobytes each, as the record hands them over once the pipe fills,
// would leave its pages half empty, and the pipe full while it seems to
// have room for what is held.
int WriteAll(int fd, std::string_view& bytes, bool may_block, size_t* tail = nullptr) {
  int empty_slices_after_end = 0;
  while (!bytes.empty()) {
    size_t chunk = bytes.size();
    if (may_block) {
      struct pollfd room = {fd, POLLOUT, 0};
      int ready = PollRealTime(&room, kWriteWaitSliceMs);
      if (ready < 0 && errno != EINTR) return errno;
      if (ready <= 0) {
        // After one reader was given up, standard error (often the same
        // pipe) gets one slice only: the end stays within half a second.
        int most = reader_given_up ? 1 : kWriteWaitSlicesAfterEnd;
        if (RunMustEnd() && ++empty_slices_after_end >= most) {
          reader_given_up = true;
          return ETIMEDOUT;
        }
        continue;
      }
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    size_t used = 0;
    if (tail != nullptr) {
      used = *tail % PipePage();
      chunk = std::min(chunk, PipePage() - used);
    }
    ssize_t written = write(fd, bytes.data(), chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(written));
    if (tail != nullptr) *tail = used + static_cast<size_t>(written);
    empty_slices_after_end = 0;
  }
  return 0;
}

void WriteToError(std::string_view bytes) {
  // Standard error may be the same pipe.
  pipe_room_at_least = 0;
  pipe_tail = 0;
  static const bool may_block = [] {
    struct stat st;
    return fstat(STDERR_FILENO, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  }();
  if (!error_journal) {
    WriteAll(STDERR_FILENO, bytes, may_block);
    return;
  }
  // journald takes a priority only at the start of a line. Written piece by
  // piece, since this also reports that memory ran out.
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view prefix = "<3>";
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end);
    WriteAll(STDERR_FILENO, prefix, may_block);
    WriteAll(STDERR_FILENO, line, may_block);
  }
}

// True when `fd` is the stream that JOURNAL_STREAM ("DEVICE:INODE") names:
// systemd sets the variable for a service whose output goes to the
// journal, and a child with other output may inherit it.
bool IsJournalStream(int fd) {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st;
  return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// Counts the lines of `text`, which did not reach the output: each line
// begun in it, or begun before it and not counted yet.
void CountLostLines(std::string_view text) {
  if (text.empty()) return;
  uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++lines;
  if (lost_line_open) --lines;
  lost_line_open = text.back() != '\n';
  lost_lines += lines;
}

void GuardStandardOutput() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) return;
  int error = flags < 0 ? errno : EBADF;
  if (flags < 0) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0 && null_fd != STDOUT_FILENO) {
      dup2(null_fd, STDOUT_FILENO);
      close(null_fd);
    }
  }
  output_broken = true;
  output_failure.store(error, std::memory_order_relaxed);
}

// What counts as room in a pipe with `free_bytes` not taken by unread
// bytes. Those include the read part of its first page and the rest of
// its last, which a write can use only while a page is free besides
// (a write waits for a free page first, see WriteAll): two pages do not
// count. Of the rest only half counts, for what other writers (standard
// error, say) leave unused of the pages they start.
size_t PipeRoom(size_t free_bytes) {
  size_t pages = 2 * PipePage();
  return free_bytes > pages ? std::min(free_bytes / 2, free_bytes - pages) : 0;
}

// The room of the pipe that standard output is that counts as free, and
// the most that can; false where standard output is no pipe (or no longer
// written).
bool ReadPipeRoom(size_t& room, size_t& most) {
  if (output.capturing || !output_is_pipe || output_broken || reader_keeps_all) return false;
  int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  int unread = 0;
  if (size <= 0 || ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return false;
  size_t free_bytes = size > unread ? static_cast<size_t>(size - unread) : 0;
  room = PipeRoom(free_bytes);
  most = PipeRoom(static_cast<size_t>(size));
  pipe_room_at_least = room;
  return true;
}

}  // namespace

void PrepareOutput(bool terminal) {
  if (output.capturing) return;
  output.buffer.reserve(kBufferCapacity);
  output.journal = !terminal && IsJournalStream(STDOUT_FILENO);
  error_journal = !isatty(STDERR_FILENO) && IsJournalStream(STDERR_FILENO);
  GuardStandardOutput();
  struct stat st;
  bool known = fstat(STDOUT_FILENO, &st) == 0;
  output_may_block = known && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
  output_is_pipe = known && S_ISFIFO(st.st_mode);
}

void EmitBytes(std::string_view bytes) {
  if (output.buffer.size() + bytes.size() > output.buffer.capacity()) FlushOutput();
  output.buffer.append(bytes);
  if (output.buffer.size() > kFlushThreshold) FlushOutput();
}

void EmitText(std::string_view text) {
  if (!output.journal) {
    EmitBytes(text);
    return;
  }
  while (!text.empty()) {
    if (!output.line_begun) {
      const char prefix[] = {'<', static_cast<char>('0' + output.line_priority), '>'};
      EmitBytes(std::string_view(prefix, sizeof prefix));
      output.line_begun = true;
    }
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      EmitBytes(text);
      return;
    }
    EmitBytes(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
    output.line_begun = false;
    output.line_priority = kLineInfo;
  }
}

void LineEnded() {
  if (flush_each_line) FlushOutput();
}

void WriteFirstLineAtOnce(bool at_once) { flush_each_line = at_once; }

void FlushOutput() {
  if (output.capturing) return;
  if (output_broken) {
    // After a failure nothing is tried again: each try would only fail.
    CountLostLines(output.buffer);
  } else if (!output.buffer.empty()) {
    std::string_view rest = output.buffer;
    int error =
        WriteAll(STDOUT_FILENO, rest, output_may_block, output_is_pipe ? &pipe_tail : nullptr);
    if (rest.size() < output.buffer.size()) flush_each_line = false;
    // What was written takes as much of the room, and a page more where
    // the page it went on was begun by another writer.
    size_t written = output.buffer.size() - rest.size() + PipePage();
    pipe_room_at_least -= std::min(pipe_room_at_least, written);
    if (error != 0) {
      output_broken = true;
      CountLostLines(rest);
      // A closed pipe where SIGPIPE is caught has noted that signal already,
      // and a reader given up at an end does not fail the run; any other
      // failure ends the run as a signal would, so that nothing is deleted
      // that no line can show any more.
      bool by_signal = (error == EPIPE && !PipeSignalIgnored()) || error == ETIMEDOUT;
      int none = 0;
      if (!by_signal) output_failure.compare_exchange_strong(none, error);
    }
  }
  output.buffer.clear();
}

bool CheckOutput() {
  FlushOutput();
  return output_failure.load(std::memory_order_relaxed) == 0;
}

int OutputFailure() { return output_failure.load(std::memory_order_relaxed); }

uint64_t LinesNotWritten() { return lost_lines; }

void CountLinesNotWritten(uint64_t lines) { lost_lines += lines; }

bool OutputTakesLines() { return !flush_each_line; }

bool OutputMayBlock() { return output_may_block && !reader_keeps_all; }

void OutputReaderKeepsAll() { reader_keeps_all = true; }

size_t OutputRoom() {
  size_t room = 0;
  size_t most = 0;
  return ReadPipeRoom(room, most) ? room : SIZE_MAX;
}

bool OutputHasRoomFor(size_t bytes) {
  if (bytes <= pipe_room_at_least) return true;
  return OutputRoom() >= bytes;
}

void WaitForOutputRoom(size_t bytes) {
  for (;;) {
    size_t room = 0;
    size_t most = 0;
    if (RunMustEnd() || !ReadPipeRoom(room, most) || room >= std::min(bytes, most)) return;
    struct pollfd room_event = {STDOUT_FILENO, POLLOUT, 0};
    int ready = PollRealTime(&room_event, kWriteWaitSliceMs);
    if (ready < 0 && errno != EINTR) return;
    // A closed pipe: the next write says so.
    if (ready > 0 && (room_event.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    // Some room, not enough: the reader is at work.
    if (ready > 0) PollRealTime(nullptr, kRoomWaitMs);
  }
}

size_t BufferedOutputBytes() { return output.buffer.size(); }

void WriteError(std::string_view text) {
  FlushOutput();
  WriteToError(text);
}

void SetLinePriority(int priority) {
  if (!output.line_begun && priority >= kLineError && priority <= kLineInfo) {
    output.line_priority = priority;
  }
}

void CaptureOutput(bool journal) {
  output = Output{};
  output.capturing = true;
  output.journal = journal;
}

bool OutputCaptured() { return output.capturing; }

std::string TakeCapturedOutput() {
  std::string captured;
  captured.swap(output.buffer);
  return captured;
}
