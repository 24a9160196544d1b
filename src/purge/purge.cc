#include "purge/purge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/lines.h"
#include "purge/record.h"
#include "purge/reserve.h"
#include "purge/work.h"

namespace {

constexpr int kSubdirectoryColor = 12;
constexpr int kTextColor = 7;
constexpr size_t kLongestShownPath = 4096;
constexpr char kEllipsis[] = "…";
constexpr char kNotRemoved[] = "Verzeichnis kann noch nicht gelöscht werden";

// A pass on several threads records its lines in pieces of an ordered
// record, which writes them in the order a one-thread pass would. A thread
// hands each line over to the output before it deletes the next entry. The
// lines that cannot be written yet count with those in the output's buffer:
// while both hold more than a limit, the buffer is written, and a thread
// whose lines must wait waits until the output has caught up. Where the
// output is a pipe, a terminal or a socket, whose reader may go away or
// stop reading at any time, the limit is that of a pass on one thread,
// whose buffer is written at about this size: a reader that goes away
// leaves no more deletions without their lines...
constexpr size_t kHeldOutputLimit = 64 * 1024;
// ...and where it is a file, which fails only when its disk does, threads
// may run further ahead of one another.
constexpr size_t kHeldOutputLimitForFiles = 1024 * 1024;
// Directories held open while they wait for subdirectories that other
// threads work on, per thread. At the limit a thread goes on in depth
// itself.
constexpr unsigned kWaitingDirectoriesPerThread = 64;

struct Pass;

// A directory entered by the pass. It is done once its own listing has
// ended and so has every subdirectory entered from it; whichever thread
// ends the last of these then removes it (or writes why it stays), puts its
// times back, and so may finish its parent in turn. Each subdirectory holds
// its parent, and the walk that lists a directory holds it, so that it
// lives until the last of them is done with it.
struct OpenDirectory {
  SearchEntry search;
  std::shared_ptr<OpenDirectory> parent;
  size_t shown_length = 0;              // of its path as shown, with the "/" after it
  std::atomic<unsigned> unfinished{1};  // its own listing and the subdirectories entered
  std::atomic<bool> subdirectory_removed{false};
  std::atomic<bool> subdirectory_stayed{false};
  // Where its last line goes when it is done only after its listing ended
  // (nullptr: the lines of the walk that finishes it), and whether it then
  // counts among the directories that wait.
  RecordPiece* last_piece = nullptr;
  bool waiting = false;
  // What FindFirstEntryIn answered for it.
  int entered = 0;
  // A quiet pass shows its line only once it is removed, or failed to be:
  // the line's start (date, name, path) until then.
  std::string quiet_line;

  OpenDirectory() = default;
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;
  // However the pass is left, a directory still open gets its times back.
  ~OpenDirectory() { CloseSearch(search); }
};

// One walk through the tree: the directories it lists, innermost last, the
// path of the innermost as shown, and where its lines go (nowhere but the
// console on a pass of one thread). A pass on one thread is one walk; on
// several, each directory handed over to another thread starts a walk of
// its own, and a walk may be set aside and taken up again by any thread.
struct Walk {
  DayValue cutoff = 0;
  const PassSettings* settings = nullptr;
  Pass* pass = nullptr;  // nullptr on one thread
  RecordPiece* piece = nullptr;
  std::vector<std::shared_ptr<OpenDirectory>> levels;
  std::string shown;
  PurgeCounts counts;
  // The date and the shown name of the entry at hand, once it is old.
  std::string date;
  std::string name;
  // The innermost directory's first entry is at hand, not yet asked for.
  bool first_at_hand = false;
  // The walk stopped to let earlier work go first; it goes on with the
  // innermost directory's next entry.
  bool set_aside = false;

  Walk() = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  // Innermost first, so that a deep chain is not released recursively.
  ~Walk() {
    while (!levels.empty()) levels.pop_back();
  }
};

// What the walks of a pass on several threads share.
struct Pass {
  const PassSettings* settings = nullptr;
  OrderedRecord record;
  WorkPool<std::unique_ptr<Walk>> pool;
  std::atomic<unsigned> waiting_directories{0};
  unsigned waiting_limit = 0;
  // Set by the first error; that thread alone stores it.
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::atomic<uint64_t> files_deleted{0};
  std::atomic<uint64_t> bytes_deleted{0};
  std::atomic<uint64_t> directories_removed{0};
  std::atomic<uint64_t> not_deleted{0};
  std::atomic<uint64_t> failed_entries{0};
};

void PutText(Walk& walk, std::string_view text) { RecordText(walk.piece, text); }

void PutColor(Walk& walk, int color) { RecordColor(walk.piece, color); }

// The line about to be begun is of `priority` (see SetLinePriority).
void PutLinePriority(Walk& walk, int priority) { RecordLinePriority(walk.piece, priority); }

void PutLineEnd(Walk& walk) { RecordLineEnd(walk.piece); }

bool EndRequested(const Walk& walk) {
  return RunMustEnd() || MemoryRanOut() ||
         (walk.pass != nullptr && walk.pass->failed.load(std::memory_order_relaxed));
}

// Memory ran out once more after the reserve was given back: not even the
// end of the pass can be had in order any more. Every thread stops where it
// is; what the output's buffer holds is written, the lines held for the
// output are counted as not written, and the process ends (exit code 1).
[[noreturn]] void EndPassWithoutMemory(Pass& pass) {
  pass.failed.store(true, std::memory_order_relaxed);
  EndRecordWithoutMemory(pass.record);
}

// Hands the walk's lines so far over to the output, before the next
// deletion: they are written at once when nothing before them is still
// missing. Otherwise they are held, and while too much is held the walk
// waits for the output to catch up, or, when work whose lines come before
// its own waits for a thread, is set aside (true) so that this thread
// takes that work up. This never waits for ever: the walk whose lines are
// at the head does not wait here, and when it waits itself for a thread,
// its lines come before those of every waiting walk.
bool HandOverLinesNow(Walk& walk) {
  if (walk.piece == nullptr || walk.piece->text.empty()) return false;
  Pass& pass = *walk.pass;
  for (;;) {
    if (!HandOverRecorded(pass.record, walk.piece) || EndRequested(walk)) return false;
    uint64_t seen = RecordWakes(pass.record);
    if (EarlierWorkWaits(pass.pool, walk.piece->place)) {
      walk.set_aside = true;
      return true;
    }
    BeginOtherWait(pass.pool);
    WaitForRecord(pass.record, walk.piece, seen);
    EndOtherWait(pass.pool);
  }
}

// Makes room in the piece at hand for the whole line of the entry at hand
// (date, name, path, what is said of it and its marks), so that a line once
// begun is completed without asking for memory: an entry that is deleted
// always gets its whole line, and no line is left without its end when
// memory runs out. Throws std::bad_alloc, with nothing changed, where there
// is no room.
void ReserveEntryLine(Walk& walk) {
  if (walk.piece == nullptr) return;
  constexpr size_t kSaidOfIt = 512;  // what follows the path, colours, marks
  size_t path = std::min(walk.shown.size() + walk.name.size(), kLongestShownPath);
  ReserveRecord(walk.piece, walk.date.size() + walk.name.size() + path + kSaidOfIt);
}

// The start of the line of the entry at hand: its date, name and path.
void PutEntryStart(Walk& walk) {
  PutText(walk, walk.date);
  PutText(walk, "    ");
  PutText(walk, walk.name);
  PutText(walk, "   ");
  if (walk.shown.size() + walk.name.size() <= kLongestShownPath) {
    PutText(walk, walk.shown);
    PutText(walk, walk.name);
  } else {
    PutText(walk, ShownPath(walk.shown, walk.name));
  }
}

// Why an entry stays, by DosDelete's or FindFirstEntryIn's answer `result`.
std::string ReasonNotDeleted(int result) {
  switch (result) {
    case kKeptDirectory:
      return "Verzeichnis";
    case kKeptReadOnly:
      return "schreibgeschützt";
    case kKeptDevice:
      return "Gerätedatei";
    case kKeptSocketInUse:
      return "in Gebrauch";
    case kKeptSocket:
      return "Socket";
    case kKeptLocked:
      return "gesperrt";
    case -EACCES:
    case -EPERM:
      return "keine Berechtigung";
    default:
      return SystemErrorText(result);
  }
}

// True when the system refused to delete, enter or remove an entry by error
// (`result`), as opposed to an entry that stays by rule, one that is gone
// by now, one that was swapped for another, or a directory not yet empty.
bool FailedByError(int result) {
  switch (result) {
    case 0:
    case -ENOENT:
    case -ENOTDIR:
    case -ELOOP:
    case -EXDEV:
    case -EINVAL:
    case -ENOTEMPTY:
    case -EEXIST:
      return false;
    default:
      return !KeptByRule(result);
  }
}

// The one time of an entry, seconds since the epoch, before the cut-off date.
bool BeforeCutoff(const Walk& walk, int64_t seconds) {
  return StampToDayValue(PackStamp(seconds)) < walk.cutoff;
}

// Whether every time that the rules choose for an entry of its kind lies
// before the cut-off date; `value` is its last-write time's.
bool IsOld(const Walk& walk, const SearchEntry& search, DayValue value) {
  unsigned chosen = walk.settings->age_by;
  if (search.attribute & kAttrDirectory) chosen >>= 3;
  if ((chosen & kAgeByModify) && value >= walk.cutoff) return false;
  if ((chosen & kAgeByAccess) && !BeforeCutoff(walk, search.access_seconds)) return false;
  if ((chosen & kAgeByChange) && !BeforeCutoff(walk, search.change_seconds)) return false;
  return true;
}

// fsck puts what it finds into lost+found at the top of a file system, and
// needs the directory there.
bool IsRootsLostAndFound(const Walk& walk, const SearchEntry& search) {
  return walk.levels.back()->parent == nullptr && search.name == "lost+found" &&
         (search.attribute & kAttrDirectory) && search.owner == 0;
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
  DayValue value = StampToDayValue(search.stamp);
  if (!IsOld(walk, search, value)) return false;
  if (search.name == "." || search.name == "..") return false;
  if (IsRootsLostAndFound(walk, search)) return false;
  uint16_t year, month, day;
  DayValueToDate(value, year, month, day);
  walk.date = FormatDateText(year, month, day);
  walk.name = DisplayText(search.name);
  // DosDelete keeps read-only entries, as the old system did; where the
  // admin chose otherwise, they are handed to it as writable.
  if (walk.settings->delete_read_only) search.attribute &= static_cast<uint8_t>(~kAttrReadOnly);
  uint8_t attribute = search.attribute;
  if (walk.settings->enter_hidden) attribute &= static_cast<uint8_t>(~kAttrHidden);
  ReserveEntryLine(walk);
  if (attribute == kAttrDirectory) return true;
  int result = DosDelete(search);
  CountOutcome(walk, result, search.size);
  if (walk.settings->quiet && result != 0 && !FailedByError(result)) return false;
  if (FailedByError(result)) PutLinePriority(walk, kLineWarning);
  PutEntryStart(walk);
  PutText(walk, "  ");
  if (result != 0) {
    // The reason is a text of its own, which may find no memory: the line
    // then ends without it.
    std::string reason;
    try {
      reason = "(nicht gelöscht: " + ReasonNotDeleted(result) + ")";
    } catch (const std::bad_alloc&) {
      PutLineEnd(walk);
      throw;
    }
    PutText(walk, reason);
  }
  PutColor(walk, kTextColor);
  PutLineEnd(walk);
  return false;
}

// The line of an entry that was listed but could not be looked at.
void PutNotRead(Walk& walk, const SearchEntry& search) {
  ++walk.counts.failed;
  PutText(walk, ShownPath(walk.shown, DisplayText(search.name)));
  PutText(walk, "  (nicht gelesen: " + ReasonNotDeleted(search.entry_error) + ")");
  PutLineEnd(walk);
}

// The line of the walk's innermost directory, whose listing failed with
// `result` before its end.
void PutListingFailed(Walk& walk, int result) {
  ++walk.counts.failed;
  PutText(walk, ShownPath(walk.shown, ""));
  PutText(walk, "  (nicht ganz gelesen: " + ReasonNotDeleted(result) + ")");
  PutLineEnd(walk);
}

void PutSubdirectoryEnd(Walk& walk) {
  PutText(walk, "   ");
  PutText(walk, "  (Unterverzeichnis)");
}

// The line of the old subdirectory at hand, which FindFirstEntryIn answered
// `entered` for. A quiet pass keeps the line's start for the end of the
// subdirectory instead. Afterwards the walk's path ends with the
// subdirectory and "/".
void PutSubdirectoryLine(Walk& walk, OpenDirectory* subdirectory, int entered) {
  subdirectory->entered = entered;
  if (walk.settings->quiet) {
    if (entered != kKeptLocked) {
      std::string& line = subdirectory->quiet_line;
      line = walk.date;
      line += "    ";
      line += walk.name;
      line += "   ";
      line += ShownPath(walk.shown, walk.name);
    }
  } else {
    PutColor(walk, kSubdirectoryColor);
    PutEntryStart(walk);
    PutSubdirectoryEnd(walk);
    if (entered == kKeptLocked) PutText(walk, "  (nicht gelöscht: gesperrt)");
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

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// `directory` and everything entered from it are done: removes it (not the
// root, nor anything once the program is asked to end) or says that it
// stays, puts its times back, and tells its parent, which may be done then
// too. Its last line goes where its lines end: `last_piece`, when it was
// made, or else the walk's lines.
void FinishDirectory(Walk& walk, std::shared_ptr<OpenDirectory> directory) {
  while (directory != nullptr) {
    if (directory->subdirectory_removed.load(std::memory_order_relaxed)) {
      RecordSubdirectoryOutcome(directory->search, true);
    }
    if (directory->subdirectory_stayed.load(std::memory_order_relaxed)) {
      RecordSubdirectoryOutcome(directory->search, false);
    }
    std::shared_ptr<OpenDirectory> parent = directory->parent;
    if (parent != nullptr) {
      // Nothing more is removed once the program is asked to end, nor a
      // directory that was not entered: whether another program holds it
      // (flock) is not known then.
      int removal = directory->entered != 0 ? directory->entered
                    : EndRequested(walk)    ? -EINVAL
                                            : DosDeleteDir(directory->search);
      bool removed = removal == 0;
      // A directory that could not be entered by error holds what it held.
      bool failed = !removed && (FailedByError(removal) || FailedByError(directory->entered));
      if (removed) {
        ++walk.counts.directories_removed;
        parent->subdirectory_removed.store(true, std::memory_order_relaxed);
      } else {
        ++(failed ? walk.counts.failed : walk.counts.not_deleted);
        parent->subdirectory_stayed.store(true, std::memory_order_relaxed);
      }
      bool quiet = walk.settings->quiet;
      if (!quiet || removed || failed) {
        RecordPiece* own = walk.piece;
        if (directory->last_piece != nullptr) walk.piece = directory->last_piece;
        if (quiet) {
          // Its line comes only now, below those of its contents.
          PutColor(walk, kSubdirectoryColor);
          PutText(walk, directory->quiet_line);
          PutSubdirectoryEnd(walk);
          PutLineEnd(walk);
          PutColor(walk, kTextColor);
        }
        if (!removed) {
          if (failed) PutLinePriority(walk, kLineWarning);
          PutText(walk, kNotRemoved);
          // One that could not be opened says why.
          if (FailedByError(directory->entered)) {
            PutText(walk, " (nicht geöffnet: " + ReasonNotDeleted(directory->entered) + ")");
          }
          PutLineEnd(walk);
        }
        walk.piece = own;
      }
    }
    bool was_open = directory->search.dir_fd >= 0;
    CloseSearch(directory->search);
    if (walk.pass != nullptr) {
      if (was_open) DescriptorClosed(walk.pass->pool);
      if (directory->last_piece != nullptr) ClosePiece(walk.pass->record, directory->last_piece);
      if (directory->waiting) walk.pass->waiting_directories.fetch_sub(1);
    }
    directory.reset();
    // The release and acquire order what this thread did to the parent
    // before another thread finishes it.
    if (parent == nullptr || parent->unfinished.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    directory = std::move(parent);
  }
}

// The listing of the walk's innermost directory has ended: it is done now,
// unless subdirectories entered from it are still being worked on by other
// threads. Then its last line gets a piece of its own after the lines so
// far, and the walk's further lines follow that piece.
void EndListing(Walk& walk) {
  std::shared_ptr<OpenDirectory> directory = walk.levels.back();
  if (directory->unfinished.load(std::memory_order_acquire) > 1) {
    directory->last_piece = OpenPieceAfter(walk.pass->record, walk.piece);
    directory->waiting = true;
    walk.pass->waiting_directories.fetch_add(1);
  }
  walk.levels.pop_back();
  if (!walk.levels.empty()) walk.shown.resize(walk.levels.back()->shown_length);
  if (directory->unfinished.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FinishDirectory(walk, std::move(directory));
  }
}

// Gives the subdirectory just entered to a thread that comes free, when
// work is wanted and not too many directories wait already. Its lines then
// go to a piece of their own after the walk's lines so far.
bool HandOver(Walk& walk, const std::shared_ptr<OpenDirectory>& subdirectory) {
  if (walk.pass == nullptr) return false;
  Pass& pass = *walk.pass;
  // Other threads delete only once the output has taken a line: one that
  // takes none costs the entry at hand of this thread alone.
  if (!OutputTakesLines() || pass.waiting_directories.load() >= pass.waiting_limit ||
      !WorkWanted(pass.pool)) {
    return false;
  }
  // What is allocated comes first, so that memory that runs out changes
  // nothing.
  auto handed = std::make_unique<Walk>();
  handed->cutoff = walk.cutoff;
  handed->settings = walk.settings;
  handed->pass = &pass;
  handed->shown = walk.shown;
  handed->first_at_hand = true;
  handed->levels.push_back(subdirectory);
  subdirectory->shown_length = walk.shown.size();
  handed->piece = OpenPieceAfter(pass.record, walk.piece);
  const RecordPlace* place = &handed->piece->place;
  OfferWork(pass.pool, place, std::move(handed));
  // A walk that waits for the output may take it up first.
  WakeRecordWaiters(pass.record);
  return true;
}

// On a pass of several threads, the other threads hold descriptors of the
// directories they work on, which one thread alone would have closed by
// now. A subdirectory that cannot be opened for want of a descriptor is
// therefore tried again once another thread has closed a directory, for as
// long as some other thread works (and so will close one); only when none
// does is it left as one thread would leave it. Returns true to try again.
bool MayTryAgain(Walk& walk, int entered) {
  if (walk.pass == nullptr || (entered != -EMFILE && entered != -ENFILE)) return false;
  return WaitForDescriptor(walk.pass->pool, [&walk] { return EndRequested(walk); });
}

// Lists the walk's directories to their ends, entering old subdirectories
// (or handing them over), until the walk has none left or is set aside.
// `result` is that of the innermost directory's last FindNextEntry.
void ListDirectories(Walk& walk, int result) {
  while (!walk.levels.empty()) {
    OpenDirectory* directory = walk.levels.back().get();
    // A stop (Ctrl+Z) waits for the entry at hand, so that its line is
    // shown before the process stops; on several threads, for the entries
    // at hand of all of them.
    if (walk.pass == nullptr) {
      StopIfNoted();
    } else {
      PauseAll(walk.pass->pool, StopNoted, StopIfNoted);
    }
    if (EndRequested(walk)) {
      // The program is asked to end: the entry at hand is done. The
      // directories still open stay, as their lines say; closing their
      // searches puts their times back.
      while (!walk.levels.empty()) EndListing(walk);
      return;
    }
    if (result == kEntryNotRead) {
      PutNotRead(walk, directory->search);
      if (HandOverLinesNow(walk)) return;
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
      if (HandOverLinesNow(walk)) return;
      result = FindNextEntry(directory->search);
      continue;
    }
    auto subdirectory = std::make_shared<OpenDirectory>();
    subdirectory->parent = walk.levels.back();
    int entered = FindFirstEntryIn(directory->search, kSearchAll, subdirectory->search);
    while (MayTryAgain(walk, entered)) {
      entered = FindFirstEntryIn(directory->search, kSearchAll, subdirectory->search);
    }
    // Entered, but its first entry could not be looked at.
    bool first_not_read = entered == kEntryNotRead;
    if (first_not_read) entered = 0;
    if (walk.pass != nullptr && subdirectory->search.dir_fd >= 0) {
      DescriptorOpened(walk.pass->pool);
    }
    PutSubdirectoryLine(walk, subdirectory.get(), entered);
    if (entered == kKeptLocked) {
      // Neither entered nor removed: its line says why.
      ++walk.counts.not_deleted;
      directory->subdirectory_stayed.store(true, std::memory_order_relaxed);
      subdirectory.reset();
      walk.shown.resize(directory->shown_length);
      if (HandOverLinesNow(walk)) return;
      result = FindNextEntry(directory->search);
      continue;
    }
    directory->unfinished.fetch_add(1, std::memory_order_relaxed);
    if (entered != 0) {
      // It cannot be listed; perhaps it can be removed all the same.
      walk.shown.resize(directory->shown_length);
      FinishDirectory(walk, std::move(subdirectory));
      result = FindNextEntry(directory->search);
    } else if (!first_not_read && HandOver(walk, subdirectory)) {
      walk.shown.resize(directory->shown_length);
      result = FindNextEntry(directory->search);
    } else {
      subdirectory->shown_length = walk.shown.size();
      walk.levels.push_back(std::move(subdirectory));
      if (first_not_read) result = kEntryNotRead;
    }
  }
}

void AddToPass(Pass& pass, const PurgeCounts& counts) {
  pass.files_deleted += counts.files_deleted;
  pass.bytes_deleted += counts.bytes_deleted;
  pass.directories_removed += counts.directories_removed;
  pass.not_deleted += counts.not_deleted;
  pass.failed_entries += counts.failed;
}

// Works on one walk of a pass on several threads, on this thread, until it
// is done or set aside (and then offered again). An error ends the whole
// pass in order: the directories still open are left as they are, and the
// first error is kept for the caller of the pass.
void RunWalk(Pass& pass, std::unique_ptr<Walk> walk) {
  try {
    int result = walk->first_at_hand ? 0 : FindNextEntry(walk->levels.back()->search);
    walk->first_at_hand = false;
    walk->set_aside = false;
    ListDirectories(*walk, result);
  } catch (...) {
    if (!pass.failed.exchange(true)) pass.failure = std::current_exception();
    walk->set_aside = false;
    try {
      WakeRecordWaiters(pass.record);
      while (!walk->levels.empty()) EndListing(*walk);
    } catch (...) {
      EndPassWithoutMemory(pass);
    }
  }
  if (walk->set_aside) {
    const RecordPlace* place = &walk->piece->place;
    OfferWork(pass.pool, place, std::move(walk));
    return;
  }
  ClosePiece(pass.record, walk->piece);
  AddToPass(pass, walk->counts);
}

unsigned ThreadsOfPass(const PassSettings& settings) {
  if (settings.jobs != 0) return settings.jobs;
  unsigned online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

// A pass on one thread: its lines go to the console as they come, and a
// stop (Ctrl+Z) waits for the entry at hand.
void PurgeOnOneThread(Walk& walk, PurgeCounts& counts) {
  HoldStops(true);
  try {
    ListDirectories(walk, FindNextEntry(walk.levels.back()->search));
  } catch (...) {
    // The directories still open get their times back.
    walk.levels.clear();
    HoldStops(false);
    throw;
  }
  HoldStops(false);
  AddCounts(counts, walk.counts);
}

// A pass on several threads, from `root` on, whose walk has no piece yet.
void PurgeOnThreads(std::unique_ptr<Walk> root, unsigned threads, PurgeCounts& counts) {
  const PassSettings& settings = *root->settings;
  Pass pass;
  pass.settings = &settings;
  size_t limit = settings.held_output_limit != 0 ? settings.held_output_limit
                 : OutputMayBlock()              ? kHeldOutputLimit
                                                 : kHeldOutputLimitForFiles;
  unsigned budget = DirectoryDescriptorBudget();
  // Directories that wait for their subdirectories hold descriptors too.
  pass.waiting_limit = std::min(kWaitingDirectoriesPerThread * threads, std::max(1u, budget / 4));
  root->pass = &pass;
  root->piece = StartRecord(pass.record, limit);
  DescriptorOpened(pass.pool);  // the root's
  const RecordPlace* place = &root->piece->place;
  HoldStops(true);
  try {
    RunWork(pass.pool, threads, budget, place, std::move(root),
            [&pass](std::unique_ptr<Walk> walk) { RunWalk(pass, std::move(walk)); });
  } catch (...) {
    HoldStops(false);
    throw;
  }
  HoldStops(false);
  counts.files_deleted += pass.files_deleted;
  counts.bytes_deleted += pass.bytes_deleted;
  counts.directories_removed += pass.directories_removed;
  counts.not_deleted += pass.not_deleted;
  counts.failed += pass.failed_entries;
  if (pass.failure) std::rethrow_exception(pass.failure);
}

}  // namespace

std::string ShownPath(const std::string& directory, const std::string& name) {
  size_t total = directory.size() + name.size();
  if (total <= kLongestShownPath) return directory + name;
  auto at = [&](size_t pos) {
    return pos < directory.size() ? directory[pos] : name[pos - directory.size()];
  };
  auto append = [&](std::string& text, size_t from, size_t to) {
    if (from < directory.size()) {
      text.append(directory, from, std::min(to, directory.size()) - from);
    }
    if (to > directory.size()) {
      size_t start = std::max(from, directory.size()) - directory.size();
      text.append(name, start, to - directory.size() - start);
    }
  };
  // Half before the mark, the rest after it, cut between characters.
  size_t head = kLongestShownPath / 2;
  size_t tail = total - (kLongestShownPath - head - (sizeof kEllipsis - 1));
  while (head > 0 && IsContinuationByte(at(head))) --head;
  while (tail < total && IsContinuationByte(at(tail))) ++tail;
  std::string shown;
  shown.reserve(kLongestShownPath);
  append(shown, 0, head);
  shown += kEllipsis;
  append(shown, tail, total);
  return shown;
}

bool ParseAgeBy(const std::string& letters, unsigned& age_by) {
  static constexpr struct {
    char letter;
    unsigned bit;
  } kLetters[] = {
      {'a', kAgeByAccess},          {'c', kAgeByChange},          {'m', kAgeByModify},
      {'A', kAgeByDirectoryAccess}, {'C', kAgeByDirectoryChange}, {'M', kAgeByDirectoryModify},
  };
  if (letters.empty()) return false;
  unsigned chosen = 0;
  for (char c : letters) {
    unsigned bit = 0;
    for (const auto& known : kLetters) {
      if (known.letter == c) bit = known.bit;
    }
    if (bit == 0) return false;
    chosen |= bit;
  }
  constexpr unsigned kFileTimes = kAgeByAccess | kAgeByChange | kAgeByModify;
  if ((chosen & kFileTimes) == 0) chosen |= kAgeByModify;
  if ((chosen & (kFileTimes << 3)) == 0) chosen |= kAgeByDirectoryModify;
  age_by = chosen;
  return true;
}

int PurgeDirectory(const std::string& mask, const PassSettings& settings, PurgeCounts& counts) {
  auto root = std::make_shared<OpenDirectory>();
  root->search.dry_run = settings.dry_run;
  root->search.excluded = &settings.excluded;
  int opened = StartSearch(mask, kSearchAll, root->search);
  if (opened != 0) {
    SetLinePriority(kLineError);
    WriteStr("Verzeichnis " + DisplayText(MaskDirectory(mask)) + " " +
             DirectoryProblemText(opened));
    WriteLF();
    return opened;
  }
  auto walk = std::make_unique<Walk>();
  walk->cutoff = settings.cutoff;
  walk->settings = &settings;
  walk->shown = DisplayText(mask.substr(0, mask.rfind('/') + 1));
  root->shown_length = walk->shown.size();
  walk->levels.push_back(std::move(root));
  unsigned threads = ThreadsOfPass(settings);
  if (threads <= 1) {
    PurgeOnOneThread(*walk, counts);
  } else {
    PurgeOnThreads(std::move(walk), threads, counts);
  }
  // Memory ran out: the pass has ended in order, and the run ends by the
  // error.
  if (MemoryRanOut()) throw std::bad_alloc();
  return 0;
}
