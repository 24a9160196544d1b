#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace {

constexpr char kClearScreen[] = "\x1b[H\x1b[2J";
constexpr char kLineEnd[] = "\r\n";
constexpr char kTerminalColors[] = "\x1b[0m";
constexpr size_t kFlushThreshold = 64 * 1024;
// The buffer is allocated once at start: writing into it then never asks
// for memory, so that the lines of a pass can be written when memory has
// run out.
constexpr size_t kBufferCapacity = 2 * kFlushThreshold;
constexpr int kDefaultColumns = 80;
constexpr int kDefaultRows = 25;
constexpr int kTabWidth = 8;
// A write that would block waits for room in slices of this many
// milliseconds; once the program is asked to end, a reader that makes no
// room for this many slices in a row is given up, so that one that stopped
// reading cannot hold up the end, while one that reads slowly loses nothing.
constexpr int kWriteWaitSliceMs = 50;
constexpr int kWriteWaitSlicesAfterEnd = 8;
// A wait for more room than a pipe has free looks again this often.
constexpr int kRoomWaitMs = 2;

// Every signal whose default is to end the process, apart from the
// processor faults and SIGXFSZ (both handled elsewhere): each ends the
// run in order, the terminal restored. The real-time signals are added
// by their range.
constexpr int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,    SIGPIPE,
                                  SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
// Those that the process may raise itself, where it cannot go on.
constexpr int kSignalsThatCannotWait[] = {SIGABRT, SIGTRAP, SIGSYS};

// Text palette order (black, blue, green, cyan, red, magenta, brown, grey)
// to the terminal's colour numbers.
constexpr int kTerminalColor[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Console {
  std::string buffer;
  bool terminal = false;  // a terminal that understands ANSI sequences
  bool colors = false;
  bool capturing = false;
  int columns = kDefaultColumns;
  int rows = kDefaultRows;
  int column = 1;  // the tracked cursor
  int row = 1;
  int lowest_text_row = 0;  // the lowest row that shows text, 0 for none
  int background = 0;       // terminal colour number; nothing changes it
  bool journal = false;     // standard output is the journal: lines carry priorities
  bool line_begun = false;  // of the journal's line at hand, its priority was written
  int line_priority = kLineInfo;
};

Console console;

// Written by the signal handlers, so only flags and plain termios copies.
volatile sig_atomic_t window_changed = 0;
volatile sig_atomic_t input_mode_applied = 0;
volatile sig_atomic_t input_mode_wanted = 0;  // from PrepareConsole to RestoreConsole
volatile sig_atomic_t colors_written = 0;     // the terminal shows our colours now
volatile sig_atomic_t signal_ends_held = 0;
volatile sig_atomic_t stops_held = 0;  // a stop (Ctrl+Z) waits for StopIfNoted
volatile sig_atomic_t stop_noted = 0;
// NOFLSH set here on the output's terminal: 1; -1 while the process is
// stopped, so that SIGCONT sets it again.
volatile sig_atomic_t output_kept = 0;
volatile sig_atomic_t stop_handled = 0;  // SIGTSTP and SIGCONT caught
// Read by every thread of a pass; lock-free, so the handlers may set it.
std::atomic<int> noted_end_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The errno of the write to standard output that failed (EBADF when it was
// closed at start), or 0; set, the run is to end.
std::atomic<int> output_failure{0};
bool output_broken = false;     // standard output failed or was given up: nothing more is tried
bool output_may_block = false;  // standard output is a pipe, terminal or socket
bool output_is_pipe = false;
bool flush_each_line = false;      // a pass runs, and nothing of it has been written yet
uint64_t lost_lines = 0;           // lines that could not be written
bool lost_line_open = false;       // the last byte given up ended no line: it is counted
bool reader_given_up = false;      // a write found no room for too long after an end was asked
bool pipe_signal_ignored = false;  // SIGPIPE was ignored at start: a closed pipe is only EPIPE
bool error_journal = false;        // standard error is the journal: its lines are errors
// Set once the countdown is over: keys typed later are for nobody.
volatile sig_atomic_t input_dropped_at_end = 0;
bool input_settings_saved = false;
struct termios saved_input_settings;
struct termios keyboard_input_settings;

locale_t width_locale = static_cast<locale_t>(0);

// Display widths come from the C.UTF-8 character tables whatever locale the
// user has, since the text is always written as UTF-8. The rest of the
// program keeps its own locale.
void LoadUtf8WidthTables() {
  if (width_locale != static_cast<locale_t>(0)) return;
  width_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
}

void ReadWindowSize() {
  struct winsize size;
  memset(&size, 0, sizeof(size));
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) memset(&size, 0, sizeof(size));
  console.columns = size.ws_col > 0 ? size.ws_col : kDefaultColumns;
  console.rows = size.ws_row > 0 ? size.ws_row : kDefaultRows;
  if (console.column > console.columns) console.column = console.columns;
  if (console.row > console.rows) console.row = console.rows;
}

void RefreshWindowSize() {
  if (console.capturing || !console.terminal || !window_changed) return;
  window_changed = 0;
  ReadWindowSize();
}

bool EndAsked() {
  return noted_end_signal.load(std::memory_order_relaxed) != 0 ||
         output_failure.load(std::memory_order_relaxed) != 0;
}

// poll() on the kernel's own clock, for `ms` milliseconds. A reader's pace
// is real time: a library preloaded to change the program's idea of time
// (faketime, say, which runs the countdown faster) must not shorten the
// wait that gives a reader up, or a reader that keeps up looks stalled.
int PollRealTime(struct pollfd* fds, int ms) {
  struct timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
  return static_cast<int>(syscall(SYS_ppoll, fds, fds == nullptr ? 0 : 1, &timeout, nullptr, 0));
}

// Writes as much of `bytes` to `fd` as it takes and removes that from the
// front. Where a write could block (`may_block`: a pipe, a terminal, a
// socket), it first waits for room, and writes no more than a pipe takes
// at once, so that it is never stuck in the write itself; once the program
// is asked to end, a reader that makes no room within a few slices is
// given up. Returns 0, the errno of the failed write, or ETIMEDOUT for a
// reader given up.
int WriteAll(int fd, std::string_view& bytes, bool may_block) {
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
        if (EndAsked() && ++empty_slices_after_end >= most) {
          reader_given_up = true;
          return ETIMEDOUT;
        }
        continue;
      }
      chunk = std::min<size_t>(chunk, PIPE_BUF);
    }
    ssize_t written = write(fd, bytes.data(), chunk);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(written));
    empty_slices_after_end = 0;
  }
  return 0;
}

// Writes all of `bytes` to standard error; failures go unreported, as
// there is no place left to report them.
void WriteToError(std::string_view bytes) {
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
// begun in it, or begun before it and not counted yet; a line torn by a
// write that stopped in its middle counts as lost.
void CountLostLines(std::string_view text) {
  if (text.empty()) return;
  uint64_t lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (text.back() != '\n') ++lines;
  if (lost_line_open) --lines;
  lost_line_open = text.back() != '\n';
  lost_lines += lines;
}

// A closed standard output must not be taken over by the next descriptor
// opened (a directory of the pass, say): /dev/null holds its place, and
// the run counts as failed in its output.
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

void Emit(std::string_view bytes) {
  if (console.buffer.size() + bytes.size() > console.buffer.capacity()) FlushOutput();
  console.buffer.append(bytes);
  if (console.buffer.size() > kFlushThreshold) FlushOutput();
}

// Text for a file, a pipe or the journal; in the journal every line begins
// with its priority.
void EmitPlain(std::string_view text) {
  if (!console.journal) {
    Emit(text);
    return;
  }
  while (!text.empty()) {
    if (!console.line_begun) {
      const char prefix[] = {'<', static_cast<char>('0' + console.line_priority), '>'};
      Emit(std::string_view(prefix, sizeof prefix));
      console.line_begun = true;
    }
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      Emit(text);
      return;
    }
    Emit(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
    console.line_begun = false;
    console.line_priority = kLineInfo;
  }
}

// The old console moved the cursor to the next row as soon as a character
// filled the last column; xterm-like terminals wait for the next character.
// Writing CR LF at once makes both agree, so that a full row followed by a
// line end leaves an empty row.
void NextRow() {
  console.column = 1;
  if (console.row < console.rows) {
    ++console.row;
  } else if (console.lowest_text_row > 0) {
    --console.lowest_text_row;  // the screen scrolled up one row
  }
}

void WrapNow() {
  Emit(kLineEnd);
  NextRow();
}

// Length of the UTF-8 sequence at `text[pos]` with its code point, or 0 when
// the bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& code_point) {
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff) return 0;
  if (code_point >= 0xd800 && code_point <= 0xdfff) return 0;
  return length;
}

bool IsControl(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

// Characters that a terminal shows as nothing, or that reorder or break
// the text around them: Unicode's default-ignorable code points (zero-width
// characters, the bidirectional controls and marks, the Arabic letter mark,
// fillers, variation selectors, tags, the byte order mark) and the line and
// paragraph separators. A name holding one would look like another name, or
// make its line read falsely ("txt.exe" shown as "exe.txt").
bool IsInvisible(char32_t code_point) {
  static constexpr struct {
    char32_t first;
    char32_t last;
  } kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  if (code_point < 0xAD) return false;
  for (const auto& range : kRanges) {
    if (code_point >= range.first && code_point <= range.last) return true;
  }
  return false;
}

int DisplayWidth(char32_t code_point) {
  if (code_point < 0x80) return 1;
  locale_t previous = static_cast<locale_t>(0);
  if (width_locale != static_cast<locale_t>(0)) previous = uselocale(width_locale);
  int width = wcwidth(static_cast<wchar_t>(code_point));
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  return width < 0 ? 1 : width;
}

void WriteControlToTerminal(char32_t code_point, std::string_view bytes) {
  switch (code_point) {
    case '\n':
      // A CR of its own is added where the terminal would not be at column 1.
      Emit(console.column == 1 ? "\n" : kLineEnd);
      NextRow();
      break;
    case '\r':
      Emit(bytes);
      console.column = 1;
      break;
    case '\t': {
      Emit(bytes);
      int next_stop = (console.column - 1) / kTabWidth * kTabWidth + kTabWidth + 1;
      console.column = next_stop < console.columns ? next_stop : console.columns;
      break;
    }
    default:
      Emit(bytes);  // no visible cell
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
      width = DisplayWidth(code_point);
    }
    // A wide character that does not fit into the rest of the row starts the
    // next one, as xterm does; the cell left over stays blank.
    if (console.column > 1 && console.column + width - 1 > console.columns) WrapNow();
    Emit(text.substr(pos, length));
    if (console.row > console.lowest_text_row) console.lowest_text_row = console.row;
    console.column += width;
    if (console.column > console.columns) WrapNow();
    pos += length;
  }
}

void WriteToFile(std::string_view text) {
  // Line ends in a file are LF alone, also for a CR LF inside a text.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t cr_lf = text.find("\r\n", pos);
    if (cr_lf == std::string_view::npos) {
      EmitPlain(text.substr(pos));
      break;
    }
    EmitPlain(text.substr(pos, cr_lf - pos));
    pos = cr_lf + 1;
  }
}

void ApplyKeyboardInput() {
  // Marked first, so that a signal arriving in between still restores.
  input_mode_applied = 1;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &keyboard_input_settings) != 0) input_mode_applied = 0;
}

// Only the foreground process may change the terminal; a background one
// would be stopped by SIGTTOU.
bool InForeground(int fd = STDIN_FILENO) { return tcgetpgrp(fd) == getpgrp(); }

// The terminal throws away the output queued for it when its interrupt or
// quit character is typed, unless NOFLSH is set: lines of entries deleted
// would be lost on Ctrl+C. Set for the run, only where it was not set
// already; tcgetattr and tcsetattr are safe in a signal handler.
void KeepQueuedOutput() {
  struct termios settings;
  if (!isatty(STDOUT_FILENO) || !InForeground(STDOUT_FILENO) ||
      tcgetattr(STDOUT_FILENO, &settings) != 0 || (settings.c_lflag & NOFLSH)) {
    return;
  }
  settings.c_lflag |= NOFLSH;
  output_kept = 1;
  if (tcsetattr(STDOUT_FILENO, TCSANOW, &settings) != 0) output_kept = 0;
}

void ReleaseQueuedOutput() {
  if (!output_kept) return;
  output_kept = 0;
  struct termios settings;
  if (tcgetattr(STDOUT_FILENO, &settings) != 0) return;
  settings.c_lflag &= ~NOFLSH;
  tcsetattr(STDOUT_FILENO, TCSANOW, &settings);
}

// Keys typed during the passes and waits are not commands for the shell:
// thrown away at the end, while the key that ended the countdown (the run
// ends right after it) stays. tcflush is safe in a signal handler.
void DropTypedInput() {
  if (input_dropped_at_end && input_mode_applied) tcflush(STDIN_FILENO, TCIFLUSH);
}

void RestoreInput() {
  if (!input_mode_applied) return;
  // TCSANOW keeps what was typed: the key that ended the countdown must
  // reach the shell.
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_input_settings);
  input_mode_applied = 0;
}

void SetHandler(int signal_number, void (*handler)(int), int flags) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// A signal ignored at start (nohup, a background job of a shell without job
// control) stays ignored.
void CatchUnlessIgnored(int signal_number, void (*handler)(int), int flags) {
  struct sigaction current;
  if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
  SetHandler(signal_number, handler, flags);
}

// Only what is safe in a signal handler: a single write.
void ResetColorsNow() {
  if (!colors_written) return;
  colors_written = 0;
  ssize_t written = write(STDOUT_FILENO, kTerminalColors, sizeof kTerminalColors - 1);
  (void)written;
}

// While a pass runs, only notes the signal: the pass ends in order and the
// program then ends by it. Otherwise ends the process by the same signal at
// once, as if it had not been caught, once the terminal has its settings and
// colours back; nothing else is written.
void EndBySignal(int signal_number) {
  if (signal_ends_held) {
    int none = 0;
    noted_end_signal.compare_exchange_strong(none, signal_number);
    return;
  }
  int saved_errno = errno;
  DropTypedInput();
  RestoreInput();
  ReleaseQueuedOutput();
  ResetColorsNow();
  SetHandler(signal_number, SIG_DFL, 0);
  raise(signal_number);  // delivered when the handler returns
  errno = saved_errno;
}

// A signal that cannot wait for the pass: abort() in a library, a trap, a
// system call refused by a filter, all raised by the process itself. The
// terminal is restored, and the process ends by it when the handler
// returns. Sent by another process, it ends the run as SIGTERM does.
void EndBySignalNow(int signal_number, siginfo_t* info, void*) {
  bool own = info == nullptr || info->si_code > 0 || info->si_pid == getpid();
  if (own) {
    signal_ends_held = 0;
  }
  EndBySignal(signal_number);
}

// While a pass on one thread runs, a stop is only noted: the pass stops in
// StopIfNoted between two entries, once every line so far is written.
// Otherwise the terminal gets its settings back and the process stops at
// once; on SIGCONT they are taken up again.
void StopBySignal(int signal_number) {
  if (stops_held) {
    stop_noted = 1;
    return;
  }
  int saved_errno = errno;
  bool output_was_kept = output_kept;
  RestoreInput();
  ReleaseQueuedOutput();
  if (output_was_kept) output_kept = -1;  // taken up again on SIGCONT
  SetHandler(signal_number, SIG_DFL, 0);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here
  SetHandler(signal_number, StopBySignal, SA_RESTART);
  errno = saved_errno;
}

void ContinueAfterStop(int) {
  int saved_errno = errno;
  if (output_kept < 0) {
    output_kept = 0;
    KeepQueuedOutput();
  }
  if (input_mode_wanted && InForeground()) ApplyKeyboardInput();
  errno = saved_errno;
}

// A stop must hand the terminal back as it was, and a continue take up the
// program's settings again.
void HandleStops() {
  if (stop_handled) return;
  stop_handled = 1;
  CatchUnlessIgnored(SIGTSTP, StopBySignal, SA_RESTART);
  SetHandler(SIGCONT, ContinueAfterStop, SA_RESTART);
}

// The shell's prompt must not land on the program's text: the cursor goes
// to column 1 of the row below the lowest text on the screen.
void LeaveCursorBelowText() {
  if (!console.terminal) return;
  if (console.row > console.lowest_text_row) {
    if (console.column != 1) WriteStr("\r");
    return;
  }
  if (console.row < console.lowest_text_row) GotoXY(1, console.lowest_text_row);
  WriteLF();
}

void NoteWindowChange(int) { window_changed = 1; }

void PrepareKeyboardInput() {
  if (input_settings_saved) return;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_input_settings) != 0) return;
  input_settings_saved = true;
  keyboard_input_settings = saved_input_settings;
  keyboard_input_settings.c_lflag &= ~(ICANON | ECHO);
  keyboard_input_settings.c_lflag |= ISIG;
  keyboard_input_settings.c_cc[VMIN] = 1;
  keyboard_input_settings.c_cc[VTIME] = 0;
  HandleStops();
  input_mode_wanted = 1;
  if (InForeground()) ApplyKeyboardInput();
}

}  // namespace

void PrepareConsole(bool countdown_follows) {
  LoadUtf8WidthTables();
  const char* term = getenv("TERM");
  bool known_terminal = term != nullptr && strcmp(term, "dumb") != 0;
  console.terminal = isatty(STDOUT_FILENO) && known_terminal;
  // NO_COLOR set and not empty asks for no colour at all (no-color.org).
  const char* no_color = getenv("NO_COLOR");
  bool color_refused = no_color != nullptr && no_color[0] != '\0';
  console.colors = console.terminal && !color_refused;
  if (console.terminal) {
    SetHandler(SIGWINCH, NoteWindowChange, SA_RESTART);
    ReadWindowSize();
  } else if (!console.capturing && isatty(STDERR_FILENO) && known_terminal) {
    // The output goes elsewhere while a person watches the terminal: the
    // bell tells them so.
    WriteToError("\a");
  }
  if (!console.capturing) {
    console.buffer.reserve(kBufferCapacity);
    console.journal = !console.terminal && IsJournalStream(STDOUT_FILENO);
    error_journal = !isatty(STDERR_FILENO) && IsJournalStream(STDERR_FILENO);
    GuardStandardOutput();
    struct stat st;
    bool known = fstat(STDOUT_FILENO, &st) == 0;
    output_may_block = known && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    output_is_pipe = known && S_ISFIFO(st.st_mode);
  }
  struct sigaction pipe_action;
  pipe_signal_ignored =
      sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_IGN;
  // SA_RESTART: a signal that is only noted must not cut a write short.
  for (int signal_number : kEndingSignals) {
    CatchUnlessIgnored(signal_number, EndBySignal, SA_RESTART);
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    CatchUnlessIgnored(signal_number, EndBySignal, SA_RESTART);
  }
  for (int signal_number : kSignalsThatCannotWait) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = EndBySignalNow;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
  // A file grown to its size limit (ulimit -f) refuses the write with
  // EFBIG instead, which ends the run as any failed write does: with a
  // message, and every deletion shown or counted.
  signal(SIGXFSZ, SIG_IGN);
  // Before the input's settings are saved: where both are one terminal,
  // those saved then hold NOFLSH, and RestoreConsole clears it last.
  if (!console.capturing) {
    KeepQueuedOutput();
    if (output_kept) HandleStops();
  }
  // A run without a countdown never tests for a key: the terminal stays as
  // it is.
  if (countdown_follows) PrepareKeyboardInput();
}

void RestoreConsole() {
  if (colors_written) {
    Emit(kTerminalColors);
    colors_written = 0;
  }
  LeaveCursorBelowText();
  FlushOutput();
  input_mode_wanted = 0;
  DropTypedInput();
  RestoreInput();
  ReleaseQueuedOutput();
}

void HoldStops(bool hold) {
  if (!hold) StopIfNoted();
  stops_held = hold ? 1 : 0;
}

bool StopNoted() { return stop_noted != 0; }

void StopIfNoted() {
  if (!stop_noted) return;
  stop_noted = 0;
  FlushOutput();
  sig_atomic_t held = stops_held;
  stops_held = 0;
  StopBySignal(SIGTSTP);  // returns once the process is continued
  stops_held = held;
}

void HoldSignalEnds(bool hold) {
  if (hold) {
    signal_ends_held = 1;
    // The first line of a pass is written at once: an output that cannot
    // take it ends the pass after the entry at hand.
    flush_each_line = true;
    return;
  }
  // Once released, a signal ends the process at once: nothing of the pass
  // may still wait in the buffer then.
  flush_each_line = false;
  FlushOutput();
  signal_ends_held = 0;
}

int NotedEndSignal() { return noted_end_signal.load(std::memory_order_relaxed); }

bool RunMustEnd() { return EndAsked(); }

bool CheckOutput() {
  FlushOutput();
  return output_failure.load(std::memory_order_relaxed) == 0;
}

void EndByNotedSignal() {
  int signal_number = noted_end_signal;
  int failure = output_failure;
  if (signal_number == 0 && failure == 0) return;
  if (lost_lines > 0) {
    WriteToError("fegaus: " + std::to_string(lost_lines) +
                 (lost_lines == 1 ? " Zeile der Ausgabe konnte" : " Zeilen der Ausgabe konnten") +
                 " nicht geschrieben werden\n");
  }
  if (signal_number == 0 || (signal_number == SIGPIPE && pipe_signal_ignored)) {
    // The output failed, or the parent asked not to be ended by SIGPIPE:
    // end as a program does whose output failed, with a message and a
    // failure code.
    if (failure == 0) failure = EPIPE;
    std::string what = failure == EPIPE ? "die Ausgabe ist geschlossen"
                                        : "die Ausgabe kann nicht geschrieben werden";
    WriteToError("fegaus: " + what + " (" + strerror(failure) + "), das Programm endet\n");
    _exit(1);
  }
  SetHandler(signal_number, SIG_DFL, 0);
  sigset_t pending;
  sigemptyset(&pending);
  sigaddset(&pending, signal_number);
  sigprocmask(SIG_UNBLOCK, &pending, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // only for a signal whose default is not to end
}

void EndWithoutMemory(uint64_t lines_not_written) {
  FlushOutput();
  lost_lines += lines_not_written;
  // Nothing here may ask for memory: the message is put together on the
  // stack, the terminal restored as a signal handler does it.
  char message[160];
  int length = 0;
  if (lost_lines > 0) {
    length = snprintf(message, sizeof message,
                      "fegaus: %llu %s der Ausgabe %s nicht geschrieben werden\n",
                      static_cast<unsigned long long>(lost_lines),
                      lost_lines == 1 ? "Zeile" : "Zeilen", lost_lines == 1 ? "konnte" : "konnten");
  }
  if (length > 0) WriteToError(std::string_view(message, static_cast<size_t>(length)));
  WriteToError(
      "fegaus: kein Speicher mehr, auch nicht für ein geordnetes Ende; das Programm endet\n");
  ResetColorsNow();
  DropTypedInput();
  RestoreInput();
  ReleaseQueuedOutput();
  _exit(1);
}

void WriteError(std::string_view text) {
  FlushOutput();
  WriteToError(text);
}

void FlushOutput() {
  if (console.capturing) return;
  if (output_broken) {
    // After a failure nothing is tried again: each try would only fail.
    CountLostLines(console.buffer);
  } else if (!console.buffer.empty()) {
    std::string_view rest = console.buffer;
    int error = WriteAll(STDOUT_FILENO, rest, output_may_block);
    if (rest.size() < console.buffer.size()) flush_each_line = false;
    if (error != 0) {
      output_broken = true;
      CountLostLines(rest);
      // A closed pipe where SIGPIPE is caught has noted that signal already,
      // and a reader given up at an end does not fail the run; any other
      // failure ends the run as a signal would, so that nothing is deleted
      // that no line can show any more.
      bool by_signal = (error == EPIPE && !pipe_signal_ignored) || error == ETIMEDOUT;
      int none = 0;
      if (!by_signal) output_failure.compare_exchange_strong(none, error);
    }
  }
  console.buffer.clear();
}

size_t BufferedOutputBytes() { return console.buffer.size(); }

bool OutputTakesLines() { return !flush_each_line; }

bool OutputMayBlock() { return output_may_block; }

namespace {

// The room of the pipe that standard output is that counts as free, and
// the most that can; false where standard output is no pipe (or no longer
// written). A pipe keeps its bytes in pages, and a write that does not fit
// into the last page's rest starts a new one, so that nearly a page can go
// unused for each write: only half of the room counts.
bool ReadPipeRoom(size_t& room, size_t& most) {
  if (console.capturing || !output_is_pipe || output_broken) return false;
  int size = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  int unread = 0;
  if (size <= 0 || ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0) return false;
  size_t free_bytes = size > unread ? static_cast<size_t>(size - unread) : 0;
  room = free_bytes / 2;
  most = static_cast<size_t>(size) / 2;
  return true;
}

}  // namespace

size_t OutputRoom() {
  size_t room = 0;
  size_t most = 0;
  return ReadPipeRoom(room, most) ? room : SIZE_MAX;
}

void WaitForOutputRoom(size_t bytes) {
  for (;;) {
    size_t room = 0;
    size_t most = 0;
    if (EndAsked() || !ReadPipeRoom(room, most) || room >= std::min(bytes, most)) return;
    struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
    int ready = PollRealTime(&output, kWriteWaitSliceMs);
    if (ready < 0 && errno != EINTR) return;
    // A closed pipe: the next write says so.
    if (ready > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    // Some room, not enough: the reader is at work.
    if (ready > 0) PollRealTime(nullptr, kRoomWaitMs);
  }
}

void ClearScreen() {
  if (!console.terminal) return;
  Emit(kClearScreen);
  console.column = 1;
  console.row = 1;
  console.lowest_text_row = 0;
}

void SetTextColor(int color) {
  if (!console.colors) return;
  color &= 0x0f;
  // Appended piece by piece: GCC 12 at -O3 takes a chain of operator+ on
  // strings for an overlapping memcpy (-Wrestrict) and fails the build.
  std::string sequence = "\x1b[0;";
  sequence += std::to_string(40 + console.background);
  if (color >= 8) sequence += ";1";
  sequence += ';';
  sequence += std::to_string(30 + kTerminalColor[color & 7]);
  sequence += 'm';
  Emit(sequence);
  colors_written = 1;
}

void GotoXY(int column, int row) {
  if (!console.terminal) return;
  RefreshWindowSize();
  if (column < 1 || column > console.columns || row < 1 || row > console.rows) return;
  Emit("\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H");
  console.column = column;
  console.row = row;
}

void WriteStr(std::string_view text) {
  if (console.terminal) {
    WriteToTerminal(text);
  } else {
    WriteToFile(text);
  }
}

void SetLinePriority(int priority) {
  if (!console.line_begun && priority >= kLineError && priority <= kLineInfo) {
    console.line_priority = priority;
  }
}

bool OutputIsTerminal() { return console.terminal; }

bool KeysCanArrive() {
  if (isatty(STDIN_FILENO)) return true;
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode);
}

void DropInputAtEnd() { input_dropped_at_end = 1; }

void WriteChar(char c) { WriteStr(std::string_view(&c, 1)); }

void WriteNumber(long value) { WriteStr(std::to_string(value)); }

void WriteLF() {
  if (console.terminal) {
    RefreshWindowSize();
    Emit(kLineEnd);
    NextRow();
  } else {
    EmitPlain("\n");
  }
  if (flush_each_line) FlushOutput();
}

std::string DisplayText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII, nearly every name, is copied in whole runs: a pass
    // shows each path of the tree, and byte by byte this was its main cost.
    size_t plain_end = pos;
    while (plain_end < text.size() && text[plain_end] >= 0x20 && text[plain_end] < 0x7f &&
           text[plain_end] != '\\') {
      ++plain_end;
    }
    shown.append(text.substr(pos, plain_end - pos));
    pos = plain_end;
    if (pos == text.size()) break;
    char32_t code_point = 0;
    size_t length = DecodeUtf8(text, pos, code_point);
    if (length == 1 && code_point == '\\') {
      // Doubled, so that a shown "\n" is never a name with a backslash.
      shown += "\\\\";
    } else if (length > 0 && !IsControl(code_point) && !IsInvisible(code_point)) {
      shown.append(text.substr(pos, length));
    } else if (length == 1 && code_point == '\n') {
      shown += "\\n";
    } else if (length == 1 && code_point == '\t') {
      shown += "\\t";
    } else {
      // A C1 control or an invisible character shows each of its bytes, so
      // no escape is ambiguous.
      if (length == 0) length = 1;
      for (size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[pos + i]);
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0x0f];
      }
    }
    pos += length;
  }
  return shown;
}

void CaptureConsoleOutput(bool terminal, int columns, int rows, bool colors, bool journal) {
  LoadUtf8WidthTables();
  console = Console{};
  colors_written = 0;
  console.capturing = true;
  console.terminal = terminal;
  console.journal = !terminal && journal;
  console.colors = colors;
  console.columns = columns;
  console.rows = rows;
}

std::string TakeCapturedOutput() {
  std::string captured;
  captured.swap(console.buffer);
  return captured;
}

int CursorColumn() { return console.column; }
int CursorRow() { return console.row; }
