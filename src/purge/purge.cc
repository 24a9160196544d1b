#include "purge/purge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/lines.h"
#include "purge/reserve.h"
#include "purge/rules.h"

namespace {

constexpr int kSubdirectoryColor = 12;
constexpr int kTextColor = 7;

// A pass on several threads records its lines in pieces and writes them in
// the order a one-thread pass would. A thread hands each line over to the
// output before it deletes the next entry. The lines that cannot be written
// yet count with those in the output's buffer: while both hold more than a
// limit, the buffer is written, and a thread whose lines must wait waits
// until the output has caught up. Where the output is a pipe, a terminal or
// a socket, whose reader may go away or stop reading at any time, the
// limit is that of a pass on one thread, whose buffer is written at about
// this size: a reader that goes away leaves no more deletions without their
// lines...
constexpr size_t kHeldOutputLimit = 64 * 1024;
// ...and where it is a file, which fails only when its disk does, threads
// may run further ahead of one another.
constexpr size_t kHeldOutputLimitForFiles = 1024 * 1024;
// Held lines are kept in blocks of about this size.
constexpr size_t kHeldBlockBytes = 16 * 1024;
// A directory is handed over when a thread waits for work, and one more is
// kept ready, so that a thread that finishes need not wait for the next.
constexpr size_t kDirectoriesKeptReady = 1;
// A thread that would wait for the output to catch up works on a directory
// handed over instead, up to this depth of such work within work.
constexpr unsigned kMostNestedWork = 4;
// Directories held open for work that waits (handed over and not yet taken,
// or listed and waiting for subdirectories that other threads work on), per
// thread. At the limit a thread goes on in depth itself.
constexpr unsigned kWaitingDirectoriesPerThread = 64;

// In a recorded piece, a line end, a change of colour (followed by the
// colour) and the priority of the line (followed by it) are these bytes; no
// shown text holds them (see DisplayText).
constexpr char kRecordedLineEnd = '\n';
constexpr char kRecordedColor = '\x01';
constexpr char kRecordedPriority = '\x02';

// A run of lines that one thread writes and that another part of the
// output follows. The pieces of a pass form one chain in the order of the
// lines; the first one not yet written whole is at its head.
struct OutputPiece {
  std::vector<std::string> held;  // recorded and waiting, counted in SharedPass::held_bytes
  std::string text;               // being recorded by its thread
  bool closed = false;            // no more lines will come
  OutputPiece* next = nullptr;
};

// A directory entered by the pass. It is done once its own listing has
// ended and so has every subdirectory entered from it; whichever thread
// ends the last of these then removes it (or writes why it stays), puts its
// times back, and so may finish its parent in turn.
struct OpenDirectory {
  SearchEntry search;
  OpenDirectory* parent = nullptr;
  size_t shown_length = 0;              // of its path as shown, with the "/" after it
  std::atomic<unsigned> unfinished{1};  // its own listing and the subdirectories entered
  DirectoryRecord record;
  // For a directory handed over to another thread: its path as shown, and
  // the piece its lines start in.
  std::string shown;
  OutputPiece* first_piece = nullptr;
  // Where its last line goes when it is done only after its listing ended,
  // and whether it then waits among the directories held open.
  OutputPiece* last_piece = nullptr;
  bool waiting = false;
  // What FindFirstEntryIn answered for it.
  int entered = 0;
  // A quiet pass shows its line only once it is removed, or failed to be:
  // the line's start (date, name, path) until then.
  std::string quiet_line;
};

// What the threads of one pass share.
struct SharedPass {
  std::mutex mutex;
  std::condition_variable work;    // a directory handed over, or the pass done
  std::condition_variable output;  // lines written
  OutputPiece* head = nullptr;
  size_t held_bytes = 0;
  size_t held_limit = 0;
  std::deque<OpenDirectory*> handed_over;  // in the order of their lines
  unsigned idle_threads = 0;
  unsigned threads = 1;             // that run the pass
  unsigned output_waiters = 0;      // threads that wait for the output to catch up
  unsigned descriptor_waiters = 0;  // threads that wait for a descriptor to come free
  std::atomic<uint64_t> directories_closed{0};
  // Directories held open by the pass, and how many it may hold: a
  // directory is handed over only while at most half of them are open, so
  // that the threads' own descent finds descriptors.
  std::atomic<unsigned> open_directories{0};
  unsigned descriptor_budget = 0;
  unsigned waiting_directories = 0;
  unsigned waiting_limit = 0;
  const PassSettings* settings = nullptr;
  BoundSockets* sockets = nullptr;
  bool done = false;
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  PurgeCounts counts;
};

// One thread's part of a pass: the directories it lists, innermost last,
// the path of the innermost as shown, and where its lines go (nowhere but
// the console on a pass of one thread).
struct Walk {
  const PassSettings* settings = nullptr;
  BoundSockets* sockets = nullptr;
  SharedPass* pass = nullptr;
  unsigned nesting = 0;  // of work taken up while waiting for the output
  OutputPiece* piece = nullptr;
  std::vector<OpenDirectory*> levels;
  std::string shown;
  PurgeCounts counts;
  // The date and the shown name of the entry at hand, once it is old.
  std::string date;
  std::string name;
  // The line of the entry at hand as it is composed.
  std::string line;
};

void PutText(Walk& walk, std::string_view text) {
  if (walk.piece == nullptr) {
    WriteStr(text);
  } else {
    walk.piece->text.append(text);
  }
}

void PutColor(Walk& walk, int color) {
  if (walk.piece == nullptr) {
    SetTextColor(color);
  } else {
    walk.piece->text += kRecordedColor;
    walk.piece->text += static_cast<char>(color);
  }
}

// The line about to be begun is of `priority` (see SetLinePriority).
void PutLinePriority(Walk& walk, int priority) {
  if (walk.piece == nullptr) {
    SetLinePriority(priority);
  } else {
    walk.piece->text += kRecordedPriority;
    walk.piece->text += static_cast<char>(priority);
  }
}

void PutLineEnd(Walk& walk) {
  if (walk.piece == nullptr) {
    WriteLF();
  } else {
    walk.piece->text += kRecordedLineEnd;
  }
}

void WriteRecorded(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t mark = pos;
    while (mark < text.size() && text[mark] != kRecordedLineEnd && text[mark] != kRecordedColor &&
           text[mark] != kRecordedPriority) {
      ++mark;
    }
    if (mark > pos) WriteStr(text.substr(pos, mark - pos));
    if (mark == text.size()) break;
    if (text[mark] == kRecordedLineEnd) {
      WriteLF();
      pos = mark + 1;
    } else if (text[mark] == kRecordedColor) {
      SetTextColor(static_cast<unsigned char>(text[mark + 1]));
      pos = mark + 2;
    } else {
      SetLinePriority(static_cast<unsigned char>(text[mark + 1]));
      pos = mark + 2;
    }
  }
}

// Moves what `piece` recorded to its held text, in a block of its own size,
// so that the recording buffer is used again. The pass's mutex is held.
// Where no memory is left for the block, the text stays where it is: it is
// written from there all the same.
void HoldRecorded(SharedPass& pass, OutputPiece* piece) {
  if (piece->text.empty()) return;
  try {
    if (!piece->held.empty() && piece->held.back().size() < kHeldBlockBytes) {
      piece->held.back().append(piece->text);
    } else {
      piece->held.emplace_back(piece->text);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  pass.held_bytes += piece->text.size();
  piece->text.clear();
}

// Writes what `piece` holds and recorded. The pass's mutex is held.
void WritePiece(SharedPass& pass, OutputPiece* piece) {
  for (const std::string& block : piece->held) {
    WriteRecorded(block);
    pass.held_bytes -= block.size();
  }
  piece->held.clear();
  WriteRecorded(piece->text);
  piece->text.clear();
}

// How much may wait for the output, in its buffer and in the lines held:
// the limit, and no more than a pipe can take at once, so that a reader
// that stops reading finds every deletion but those at hand in the pipe.
// The pass's mutex is held.
size_t WaitingLimit(const SharedPass& pass) { return std::min(pass.held_limit, OutputRoom()); }

// Writes the output's buffer when it and the lines held hold more than may
// wait. The pass's mutex is held.
void FlushBeyondLimit(const SharedPass& pass) {
  size_t buffered = BufferedOutputBytes();
  if (buffered > 0 && buffered + pass.held_bytes > WaitingLimit(pass)) FlushOutput();
}

// Writes every piece from the head on that is closed. The pass's mutex is
// held.
void WriteClosedPieces(SharedPass& pass) {
  bool written = false;
  while (pass.head != nullptr && pass.head->closed) {
    OutputPiece* piece = pass.head;
    WritePiece(pass, piece);
    pass.head = piece->next;
    delete piece;
    written = true;
  }
  if (written) {
    FlushBeyondLimit(pass);
    pass.output.notify_all();
  }
}

// Puts `inserted`, a new and open piece, right after `piece` in the chain
// and returns it. The pass's mutex is held. Pieces are made before anything
// of the pass is changed, so that memory that runs out leaves the chain
// whole.
OutputPiece* InsertPieceAfter(OutputPiece* piece, std::unique_ptr<OutputPiece>& inserted) {
  OutputPiece* linked = inserted.release();
  linked->next = piece->next;
  piece->next = linked;
  return linked;
}

// Marks `piece` complete and writes what can be written. The pass's mutex
// is held.
void ClosePiece(SharedPass& pass, OutputPiece* piece) {
  piece->closed = true;
  HoldRecorded(pass, piece);
  WriteClosedPieces(pass);
}

void WorkOnHandedOver(SharedPass& pass, OpenDirectory* directory, PurgeCounts& counts,
                      unsigned nesting);

// True when `piece` comes before `later` in the chain of pieces. The pass's
// mutex is held.
bool ComesBefore(const SharedPass& pass, const OutputPiece* piece, const OutputPiece* later) {
  for (const OutputPiece* at = pass.head; at != nullptr; at = at->next) {
    if (at == piece) return true;
    if (at == later) return false;
  }
  return false;
}

// Takes the directory at `at` in the list of those handed over. The pass's
// mutex is held.
OpenDirectory* TakeHandedOver(SharedPass& pass, size_t at) {
  OpenDirectory* directory = pass.handed_over[at];
  pass.handed_over.erase(pass.handed_over.begin() + static_cast<std::ptrdiff_t>(at));
  --pass.waiting_directories;
  directory->waiting = false;
  return directory;
}

bool EndRequested(const Walk& walk) {
  return RunMustEnd() || MemoryRanOut() ||
         (walk.pass != nullptr && walk.pass->failed.load(std::memory_order_relaxed));
}

// Memory ran out once more after the reserve was given back: not even the
// end of the pass can be had in order any more. Every thread stops where it
// is; what the output's buffer holds is written, the lines held for the
// output are counted as not written, and the process ends (exit code 1).
[[noreturn]] void EndPassWithoutMemory(SharedPass& pass) {
  pass.failed.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(pass.mutex);
  uint64_t lines = 0;
  for (const OutputPiece* piece = pass.head; piece != nullptr; piece = piece->next) {
    for (const std::string& block : piece->held) {
      lines += static_cast<uint64_t>(std::count(block.begin(), block.end(), kRecordedLineEnd));
    }
  }
  EndWithoutMemory(lines);
}

void WorkUntilPassDone(SharedPass& pass);

// Hands the thread's lines so far over to the output: they are written at
// once when nothing before them is still missing. Otherwise they are held,
// and while too much is held the thread works on a directory handed over
// whose lines come before its own, or else waits for the output to catch
// up. This never waits for ever: the thread whose lines are at the head
// does not wait here, and when the head is a directory handed over that no
// thread has taken yet, its lines come before those of every waiting
// thread, so one of them takes it.
void HandOverLines(Walk& walk) {
  SharedPass& pass = *walk.pass;
  OutputPiece* piece = walk.piece;
  std::unique_lock<std::mutex> lock(pass.mutex);
  for (;;) {
    if (pass.head == piece) {
      WritePiece(pass, piece);
      FlushBeyondLimit(pass);
      pass.output.notify_all();
      // The lines held for the output come after this thread's: before it
      // deletes more, the pipe must have room for them, so that a reader
      // that stops reading leaves them unshown no more than a pass on one
      // thread leaves its own.
      if (pass.held_bytes > 0) WaitForOutputRoom(pass.held_bytes + BufferedOutputBytes());
      return;
    }
    HoldRecorded(pass, piece);
    if (pass.held_bytes + BufferedOutputBytes() <= WaitingLimit(pass) || EndRequested(walk)) {
      return;
    }
    size_t earlier = 0;
    while (earlier < pass.handed_over.size() &&
           !ComesBefore(pass, pass.handed_over[earlier]->first_piece, piece)) {
      ++earlier;
    }
    if (earlier < pass.handed_over.size() && walk.nesting < kMostNestedWork) {
      OpenDirectory* directory = TakeHandedOver(pass, earlier);
      lock.unlock();
      WorkOnHandedOver(pass, directory, walk.counts, walk.nesting + 1);
      lock.lock();
      continue;
    }
    // Work that comes first and that this thread is too deep to take is
    // taken by a thread that is idle or less deep. Only when every other
    // thread waits here already does this one go on over the limit, rather
    // than all of them waiting for ever.
    if (earlier < pass.handed_over.size() && pass.output_waiters + 1 >= pass.threads) return;
    ++pass.output_waiters;
    pass.output.wait(lock);
    --pass.output_waiters;
  }
}

// Before the next deletion, on a pass of several threads.
void HandOverLinesNow(Walk& walk) {
  if (walk.piece != nullptr && !walk.piece->text.empty()) HandOverLines(walk);
}

// Makes room in the piece at hand for the whole line of the entry at hand
// (date, name, path, what is said of it and its marks), so that a line once
// begun is completed without asking for memory: an entry that is deleted
// always gets its whole line, and no line is left without its end when
// memory runs out. Throws std::bad_alloc, with nothing changed, where there
// is no room.
void ReserveEntryLine(Walk& walk) {
  constexpr size_t kSaidOfIt = 512;  // what follows the path, colours, marks
  size_t path = std::min(walk.shown.size() + walk.name.size(), kLongestShownPath);
  size_t start = walk.date.size() + walk.name.size() + path + kSaidOfIt;
  walk.line.reserve(start);
  if (walk.piece == nullptr) return;
  std::string& text = walk.piece->text;
  text.reserve(text.size() + start);
}

// The start of the line of the entry at hand: its date, name and path.
void PutEntryStart(Walk& walk) {
  walk.line.clear();
  AppendEntryStart(walk.line, walk.date, walk.name, walk.shown);
  PutText(walk, walk.line);
}

void CountOutcome(Walk& walk, int result, uint64_t size) {
  if (result == 0) {
    ++walk.counts.files_deleted;
    walk.counts.bytes_deleted += size;
  } else if (FailedByError(result)) {
    ++walk.counts.failed;
  } else {
    ++walk.counts.not_deleted;
  }
}

// Deletes the entry that `search` delivered last when it is old, and shows
// it. Returns true for an old subdirectory, which is to be entered next; its
// line is written by PutSubdirectoryLine once it is known whether it can be.
bool HandleEntry(Walk& walk, SearchEntry& search) {
  OpenDirectory* directory = walk.levels.back();
  DayValue value = StampToDayValue(search.stamp);
  EntryAction action = ChooseAction(*walk.settings, search, value, directory->parent == nullptr);
  if (action == EntryAction::kPassOver) return false;
  if (action == EntryAction::kLeave) {
    RecordEntryStays(directory->record);
    return false;
  }
  uint16_t year, month, day;
  DayValueToDate(value, year, month, day);
  walk.date = FormatDateText(year, month, day);
  walk.name = DisplayText(search.name);
  ReserveEntryLine(walk);
  if (action == EntryAction::kEnter) return true;
  int result = DeleteEntry(*walk.settings, *walk.sockets, search);
  if (result != 0) RecordEntryStays(directory->record);
  CountOutcome(walk, result, search.size);
  if (walk.settings->quiet && result != 0 && !FailedByError(result)) return false;
  if (FailedByError(result)) PutLinePriority(walk, kLineWarning);
  PutEntryStart(walk);
  // What is said of it is a text of its own, which may find no memory: the
  // line then ends without it.
  std::string outcome;
  try {
    outcome = EntryOutcomeText(result);
  } catch (const std::bad_alloc&) {
    PutText(walk, "  ");
    PutLineEnd(walk);
    throw;
  }
  PutText(walk, outcome);
  PutColor(walk, kTextColor);
  PutLineEnd(walk);
  return false;
}

// The line of an entry that was listed but could not be looked at, unless
// it is excluded: then it stays without one, as if it were not there.
void PutNotRead(Walk& walk, const SearchEntry& search) {
  if (IsExcluded(*walk.settings, search.name)) {
    RecordEntryStays(walk.levels.back()->record);
    return;
  }
  ++walk.counts.failed;
  PutText(walk, NotReadLine(walk.shown, DisplayText(search.name), search.entry_error));
  PutLineEnd(walk);
}

// The line of the walk's innermost directory, whose listing failed with
// `result` before its end.
void PutListingFailed(Walk& walk, int result) {
  ++walk.counts.failed;
  PutText(walk, ListingFailedLine(walk.shown, result));
  PutLineEnd(walk);
}

// The line of the old subdirectory at hand, which FindFirstEntryIn answered
// `entered` for. A quiet pass keeps the line's start for the end of the
// subdirectory instead. Afterwards the walk's path ends with the
// subdirectory and "/".
void PutSubdirectoryLine(Walk& walk, OpenDirectory* subdirectory, int entered) {
  subdirectory->entered = entered;
  if (walk.settings->quiet) {
    if (entered != kKeptLocked) {
      subdirectory->quiet_line.clear();
      AppendEntryStart(subdirectory->quiet_line, walk.date, walk.name, walk.shown);
    }
  } else {
    PutColor(walk, kSubdirectoryColor);
    PutEntryStart(walk);
    PutText(walk, SubdirectoryText(entered == kKeptLocked));
    PutLineEnd(walk);
    PutColor(walk, kTextColor);
  }
  walk.shown += walk.name;
  walk.shown += '/';
}

void AddCounts(PurgeCounts& total, const PurgeCounts& part) {
  total.files_deleted += part.files_deleted;
  total.bytes_deleted += part.bytes_deleted;
  total.directories_removed += part.directories_removed;
  total.not_deleted += part.not_deleted;
  total.failed += part.failed;
}

// `directory` and everything entered from it are done: removes it (not the
// root, nor anything once the program is asked to end) or says that it
// stays, puts its times back, and tells its parent, which may be done then
// too. Its last line goes where its lines end: `last_piece`, when it was
// made, or else the walk's lines.
void FinishDirectory(Walk& walk, OpenDirectory* directory) {
  while (directory != nullptr) {
    ApplyRecord(*walk.settings, directory->record, directory->search);
    OpenDirectory* parent = directory->parent;
    if (parent != nullptr) {
      // Nothing more is removed once the program is asked to end, nor a
      // directory that was not entered: whether another program holds it
      // (flock) is not known then.
      int removal = directory->entered != 0 ? directory->entered
                    : EndRequested(walk)
                        ? -EINVAL
                        : RemoveSubdirectory(*walk.settings, directory->record, directory->search);
      bool removed = removal == 0;
      // A directory that could not be entered by error holds what it held.
      bool failed = !removed && (FailedByError(removal) || FailedByError(directory->entered));
      if (removed) {
        ++walk.counts.directories_removed;
      } else {
        ++(failed ? walk.counts.failed : walk.counts.not_deleted);
      }
      RecordSubdirectory(parent->record, removed);
      bool quiet = walk.settings->quiet;
      if (!quiet || removed || failed) {
        OutputPiece* own = walk.piece;
        if (directory->last_piece != nullptr) walk.piece = directory->last_piece;
        if (quiet) {
          // Its line comes only now, below those of its contents.
          PutColor(walk, kSubdirectoryColor);
          PutText(walk, directory->quiet_line);
          PutText(walk, SubdirectoryText(false));
          PutLineEnd(walk);
          PutColor(walk, kTextColor);
        }
        if (!removed) {
          if (failed) PutLinePriority(walk, kLineWarning);
          // One that could not be opened says why.
          PutText(walk, NotRemovedLine(FailedByError(directory->entered) ? directory->entered : 0));
          PutLineEnd(walk);
        }
        walk.piece = own;
      }
    }
    bool was_open = directory->search.dir_fd >= 0;
    CloseSearch(directory->search);
    if (walk.pass != nullptr && was_open) {
      walk.pass->open_directories.fetch_sub(1);
      walk.pass->directories_closed.fetch_add(1);
    }
    // A last piece and waiting exist only on a pass of several threads.
    if (walk.pass != nullptr &&
        (directory->last_piece != nullptr || directory->waiting || parent == nullptr)) {
      std::lock_guard<std::mutex> lock(walk.pass->mutex);
      if (directory->last_piece != nullptr) ClosePiece(*walk.pass, directory->last_piece);
      if (directory->waiting) --walk.pass->waiting_directories;
      if (parent == nullptr) {
        walk.pass->done = true;
        walk.pass->work.notify_all();
      }
    }
    delete directory;
    // The release and acquire order what this thread did to the parent
    // before another thread finishes it.
    if (parent == nullptr || parent->unfinished.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    directory = parent;
  }
}

// The listing of the walk's innermost directory has ended: it is done now,
// unless subdirectories entered from it are still being worked on by other
// threads. Then its last line gets a piece of its own after the lines so
// far, and the walk's further lines follow that piece.
void EndListing(Walk& walk) {
  OpenDirectory* directory = walk.levels.back();
  if (directory->unfinished.load(std::memory_order_acquire) > 1) {
    auto last = std::make_unique<OutputPiece>();
    auto after = std::make_unique<OutputPiece>();
    std::lock_guard<std::mutex> lock(walk.pass->mutex);
    directory->last_piece = InsertPieceAfter(walk.piece, last);
    OutputPiece* next = InsertPieceAfter(directory->last_piece, after);
    ClosePiece(*walk.pass, walk.piece);
    walk.piece = next;
    directory->waiting = true;
    ++walk.pass->waiting_directories;
  }
  walk.levels.pop_back();
  if (!walk.levels.empty()) walk.shown.resize(walk.levels.back()->shown_length);
  if (directory->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishDirectory(walk, directory);
  }
}

// Gives the subdirectory just entered to a thread that waits for work, when
// one does and not too many directories wait already. Its lines then go to
// a piece of their own after the walk's lines so far.
bool HandOver(Walk& walk, OpenDirectory* subdirectory) {
  if (walk.pass == nullptr) return false;
  SharedPass& pass = *walk.pass;
  std::lock_guard<std::mutex> lock(pass.mutex);
  // Other threads delete only once the output has taken a line: one that
  // takes none costs the entry at hand of this thread alone.
  if (!OutputTakesLines() || pass.handed_over.size() >= pass.idle_threads + kDirectoriesKeptReady ||
      pass.waiting_directories >= pass.waiting_limit ||
      pass.open_directories.load() > pass.descriptor_budget / 2) {
    return false;
  }
  // What is allocated comes first, so that memory that runs out changes
  // nothing.
  auto first = std::make_unique<OutputPiece>();
  auto after = std::make_unique<OutputPiece>();
  std::string shown = walk.shown;
  pass.handed_over.push_back(subdirectory);
  subdirectory->shown = std::move(shown);
  subdirectory->shown_length = walk.shown.size();
  subdirectory->first_piece = InsertPieceAfter(walk.piece, first);
  OutputPiece* next = InsertPieceAfter(subdirectory->first_piece, after);
  ClosePiece(pass, walk.piece);
  walk.piece = next;
  subdirectory->waiting = true;
  ++pass.waiting_directories;
  pass.work.notify_one();
  pass.output.notify_all();
  return true;
}

// On a pass of several threads, the other threads hold descriptors of the
// directories they work on, which one thread alone would have closed by
// now. A subdirectory that cannot be opened for want of a descriptor is
// therefore tried again once another thread has closed a directory, for as
// long as some other thread works (and so will close one); only when none
// does is it left as one thread would leave it. Returns true to try again.
bool WaitForDescriptor(Walk& walk, int entered) {
  if (walk.pass == nullptr || (entered != -EMFILE && entered != -ENFILE)) return false;
  SharedPass& pass = *walk.pass;
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  std::unique_lock<std::mutex> lock(pass.mutex);
  uint64_t closed = pass.directories_closed.load();
  ++pass.descriptor_waiters;
  bool again = false;
  for (;;) {
    if (pass.directories_closed.load() != closed) {
      again = true;
      break;
    }
    unsigned stuck = pass.idle_threads + pass.output_waiters + pass.descriptor_waiters;
    bool others_work = pass.threads > stuck || (pass.idle_threads > 0 && !pass.handed_over.empty());
    if (!others_work || EndRequested(walk)) break;
    pass.output.wait_for(lock, kLookAgain);
  }
  --pass.descriptor_waiters;
  return again;
}

// Lists the walk's directories to their ends, entering old subdirectories
// (or handing them over), until the walk has none left. `result` is that of
// the innermost directory's last FindNextEntry.
void ListDirectories(Walk& walk, int result) {
  while (!walk.levels.empty()) {
    OpenDirectory* directory = walk.levels.back();
    // On one thread, a stop (Ctrl+Z) waits for the entry at hand, so that
    // its line is shown before the process stops.
    if (walk.pass == nullptr) StopIfNoted();
    if (EndRequested(walk)) {
      // The program is asked to end: the entry at hand is done. The
      // directories still open stay, as their lines say; closing their
      // searches puts their times back.
      while (!walk.levels.empty()) EndListing(walk);
      return;
    }
    if (result == kEntryNotRead) {
      PutNotRead(walk, directory->search);
      HandOverLinesNow(walk);
      result = FindNextEntry(directory->search);
      continue;
    }
    if (result != 0) {
      // What the listing did not show stays unseen: a failure of the pass.
      if (result != -ENOENT) PutListingFailed(walk, result);
      EndListing(walk);
      if (!walk.levels.empty()) result = FindNextEntry(walk.levels.back()->search);
      continue;
    }
    if (!HandleEntry(walk, directory->search)) {
      HandOverLinesNow(walk);
      result = FindNextEntry(directory->search);
      continue;
    }
    OpenDirectory* subdirectory = new OpenDirectory;
    subdirectory->parent = directory;
    int entered = FindFirstEntryIn(directory->search, kSearchAll, subdirectory->search);
    while (WaitForDescriptor(walk, entered)) {
      entered = FindFirstEntryIn(directory->search, kSearchAll, subdirectory->search);
    }
    entered = EnteredOutcome(entered);
    // Entered, but its first entry could not be looked at.
    bool first_not_read = entered == kEntryNotRead;
    if (first_not_read) entered = 0;
    if (walk.pass != nullptr && subdirectory->search.dir_fd >= 0) {
      walk.pass->open_directories.fetch_add(1);
    }
    PutSubdirectoryLine(walk, subdirectory, entered);
    if (entered == kKeptLocked) {
      // Neither entered nor removed: its line says why.
      ++walk.counts.not_deleted;
      RecordSubdirectory(directory->record, false);
      delete subdirectory;
      walk.shown.resize(directory->shown_length);
      HandOverLinesNow(walk);
      result = FindNextEntry(directory->search);
      continue;
    }
    directory->unfinished.fetch_add(1, std::memory_order_relaxed);
    if (entered != 0) {
      // It cannot be listed; perhaps it can be removed all the same.
      walk.shown.resize(directory->shown_length);
      FinishDirectory(walk, subdirectory);
      result = FindNextEntry(directory->search);
    } else if (!first_not_read && HandOver(walk, subdirectory)) {
      walk.shown.resize(directory->shown_length);
      result = FindNextEntry(directory->search);
    } else {
      subdirectory->shown_length = walk.shown.size();
      walk.levels.push_back(subdirectory);
      if (first_not_read) result = kEntryNotRead;
    }
  }
}

// Runs ListDirectories so that an error ends the whole pass in order: the
// directories still open are left as they are, and the first error is kept
// for the caller of the pass. With `list_first`, the innermost directory's
// first entry is asked for here, else `result` is that of its last
// FindNextEntry.
void ListDirectoriesGuarded(Walk& walk, int result, bool list_first = false) {
  try {
    if (list_first) result = FindNextEntry(walk.levels.back()->search);
    ListDirectories(walk, result);
    return;
  } catch (...) {
    std::lock_guard<std::mutex> lock(walk.pass->mutex);
    if (!walk.pass->failure) walk.pass->failure = std::current_exception();
    walk.pass->failed.store(true, std::memory_order_relaxed);
    walk.pass->output.notify_all();
  }
  try {
    while (!walk.levels.empty()) EndListing(walk);
  } catch (...) {
    EndPassWithoutMemory(*walk.pass);
  }
}

// Works on a directory handed over, on this thread, to its end (except for
// what it hands over in turn).
void WorkOnHandedOver(SharedPass& pass, OpenDirectory* directory, PurgeCounts& counts,
                      unsigned nesting) {
  Walk walk;
  walk.settings = pass.settings;
  walk.sockets = pass.sockets;
  walk.pass = &pass;
  walk.nesting = nesting;
  walk.piece = directory->first_piece;
  walk.shown = std::move(directory->shown);
  try {
    walk.levels.push_back(directory);
  } catch (...) {
    EndPassWithoutMemory(pass);
  }
  ListDirectoriesGuarded(walk, 0);
  {
    std::lock_guard<std::mutex> lock(pass.mutex);
    ClosePiece(pass, walk.piece);
  }
  AddCounts(counts, walk.counts);
}

// A thread of the pass: works on the directories handed over until the
// whole pass is done.
void RunPassThread(SharedPass& pass) {
  try {
    WorkUntilPassDone(pass);
  } catch (...) {
    EndPassWithoutMemory(pass);
  }
}

void WorkUntilPassDone(SharedPass& pass) {
  PurgeCounts counts;
  std::unique_lock<std::mutex> lock(pass.mutex);
  for (;;) {
    if (!pass.handed_over.empty()) {
      OpenDirectory* directory = TakeHandedOver(pass, 0);
      lock.unlock();
      WorkOnHandedOver(pass, directory, counts, 0);
      lock.lock();
      continue;
    }
    if (pass.done) break;
    ++pass.idle_threads;
    pass.work.wait(lock);
    --pass.idle_threads;
  }
  AddCounts(pass.counts, counts);
}

unsigned ThreadsOfPass(const PassSettings& settings) {
  if (settings.jobs != 0) return settings.jobs;
  unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace

int PurgeDirectory(const std::string& mask, const PassSettings& settings, PurgeCounts& counts) {
  auto owned_root = std::make_unique<OpenDirectory>();
  int opened = StartSearch(mask, kSearchAll, owned_root->search);
  BoundSockets sockets;
  if (opened != 0) {
    SetLinePriority(kLineError);
    WriteStr(DirectoryProblemLine(DisplayText(MaskDirectory(mask)), opened));
    WriteLF();
    return opened;
  }
  Walk walk;
  walk.settings = &settings;
  walk.sockets = &sockets;
  walk.shown = DisplayText(mask.substr(0, mask.rfind('/') + 1));
  owned_root->shown_length = walk.shown.size();
  // From here on the walk owns it.
  walk.levels.push_back(owned_root.get());
  OpenDirectory* root = owned_root.release();
  unsigned threads = ThreadsOfPass(settings);
  if (threads <= 1) {
    // The directories still open are released however the pass is left.
    struct ReleaseLevels {
      std::vector<OpenDirectory*>& levels;
      ~ReleaseLevels() {
        while (!levels.empty()) {
          CloseSearch(levels.back()->search);
          delete levels.back();
          levels.pop_back();
        }
        HoldStops(false);
      }
    } release{walk.levels};
    HoldStops(true);
    ListDirectories(walk, FindNextEntry(root->search));
    AddCounts(counts, walk.counts);
    // Memory ran out: the pass has ended in order, and the run ends by the
    // error.
    if (MemoryRanOut()) throw std::bad_alloc();
    return 0;
  }
  SharedPass pass;
  pass.settings = &settings;
  pass.sockets = &sockets;
  pass.head = new OutputPiece;
  pass.threads = threads;
  pass.held_limit = settings.held_output_limit != 0 ? settings.held_output_limit
                    : OutputMayBlock()              ? kHeldOutputLimit
                                                    : kHeldOutputLimitForFiles;
  pass.descriptor_budget = DirectoryDescriptorBudget();
  pass.open_directories = 1;  // the root
  // Directories that wait for their subdirectories hold descriptors too.
  pass.waiting_limit =
      std::min(kWaitingDirectoriesPerThread * threads, std::max(1u, pass.descriptor_budget / 4));
  walk.pass = &pass;
  walk.piece = pass.head;
  std::vector<std::thread> helpers;
  try {
    for (unsigned i = 1; i < threads; ++i) {
      helpers.emplace_back(RunPassThread, std::ref(pass));
    }
  } catch (const std::exception&) {
    // No more threads (or no memory for them) to be had: the pass runs on
    // those it has.
    std::lock_guard<std::mutex> lock(pass.mutex);
    pass.threads = static_cast<unsigned>(helpers.size()) + 1;
  }
  ListDirectoriesGuarded(walk, 0, true);
  try {
    std::lock_guard<std::mutex> lock(pass.mutex);
    ClosePiece(pass, walk.piece);
  } catch (...) {
    EndPassWithoutMemory(pass);
  }
  RunPassThread(pass);
  for (std::thread& helper : helpers) helper.join();
  AddCounts(counts, pass.counts);
  AddCounts(counts, walk.counts);
  if (pass.failure) std::rethrow_exception(pass.failure);
  if (MemoryRanOut()) throw std::bad_alloc();
  return 0;
}
