#include "purge/purge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/display_text.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "purge/jobs.h"
#include "purge/lending.h"
#include "purge/lines.h"
#include "purge/record.h"
#include "purge/reserve.h"
#include "purge/rules.h"
#include "purge/work.h"

namespace {

constexpr int kSubdirectoryColor = 12;
constexpr int kTextColor = 7;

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
// may run further ahead of one another: by about a directory's lines each,
// so that they do not all wait while the earliest works alone, but by no
// more than a few MB in all.
constexpr size_t kHeldOutputLimitForFiles = 1024 * 1024;
constexpr size_t kHeldOutputPerThreadForFiles = 16 * 1024;
constexpr size_t kMostHeldOutputForFiles = 4 * 1024 * 1024;
// Where the lines go to another process (fegaus-mpi: a directory taken
// over from another rank), they are lost with this process if it dies, as
// those in a pipe with its reader; but a window of a pipe's size keeps the
// threads of a taken subtree whose lines are over 64 KB waiting for the
// one at its head (on the bed, 4 ranks took 6.5 to 8.8 s with 64 KB and
// 5.3 to 6.0 s with this, the same as with 1 MB).
constexpr size_t kHeldOutputLimitForOutlets = 256 * 1024;
// Directories held open while they wait for subdirectories that other
// threads work on, per thread, and in all: each keeps its descriptor, and
// up to a few KB of its listing. At the limit a thread goes on in depth
// itself.
constexpr unsigned kWaitingDirectoriesPerThread = 64;
constexpr unsigned kMostWaitingDirectories = 1024;
// Where a look at an entry costs a request, the entries of a chunk of a
// listing are looked at ahead of the walk by threads that come free, one
// for every so many entries left in it; the walk deletes in listing order
// (the kernel takes the deletions in one directory one at a time anyway).
constexpr size_t kEntriesPerLooker = 4;
// A batch of a directory's entries lent to another process has at least
// this many; its lender keeps as many before it, or an eighth of what is
// left of the chunk at hand where that is more: while the lender lists its
// part, the batches lent from its chunks before keep the others busy. (A
// chunk holds about a hundred names. On the bed, a directory of 4 000
// files took 11.9 s on 1 rank and on 4 without batches, 6.8 s on 4 with
// batches of half a chunk, 5.7 s with three quarters, and 5.3 s with
// seven eighths.)
constexpr size_t kLeastBatchEntries = 16;
constexpr size_t kBatchShareKept = 8;
// Only a directory whose listing came to its second chunk is so large
// that a batch of it is worth a process's reopening it: on the bed, whose
// directories hold a chunk's names or fewer, batches of any directory made
// 4 ranks no faster (5.11 to 5.35 s against 4.94 to 5.12 s).
constexpr unsigned kChunksBeforeBatches = 2;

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
  DirectoryRecord record;
  // Where its last line goes when it is done only after its listing ended
  // (nullptr: the lines of the walk that finishes it), and whether it then
  // counts among the directories that wait.
  RecordPiece* last_piece = nullptr;
  bool waiting = false;
  // The pass's root (whose lost+found stays); a subdirectory listed for
  // another process has no parent here, and is no root.
  bool root = false;
  // Its listing left entries out (see SearchEntry::skipped), as found when
  // it was closed.
  bool listing_skipped = false;
  // What FindFirstEntryIn answered for it.
  int entered = 0;
  // A quiet pass shows its line only once it is removed, or failed to be:
  // the line's start (date, name, path) until then.
  std::string quiet_line;
  // A batch: some names of its parent's listing, lent out to be listed
  // elsewhere (see CarveBatch). It stands for those names alone: it is
  // never removed, and what stays of it stays in its parent. What it could
  // not be listed for (0, or an error), and the changes its taker made in
  // the parent.
  bool batch = false;
  std::vector<std::string> names;
  int batch_failed = 0;
  uint64_t changes_elsewhere = 0;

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
  const PassSettings* settings = nullptr;
  BoundSockets* sockets = nullptr;
  Pass* pass = nullptr;  // nullptr on one thread
  RecordPiece* piece = nullptr;
  std::vector<std::shared_ptr<OpenDirectory>> levels;
  std::string shown;
  PurgeCounts counts;
  // The date and the shown name of the entry at hand, once it is old.
  std::string date;
  std::string name;
  // The line of the entry at hand as it is composed.
  std::string line;
  // The innermost directory was entered, and its first entry is still to be
  // delivered (see FindFirstEntryInEntered).
  bool first_pending = false;
  // The walk stopped to let earlier work go first; it goes on with the
  // innermost directory's next entry.
  bool set_aside = false;
  // The walk's one directory was listed by another process, and is to be
  // finished here (see EndLent).
  bool lent_back = false;
  // The innermost directory gave a batch of its names away (CarveBatch):
  // the directory, the batch's number, and the piece that the walk's lines
  // go to once it has listed the names before the batch's (see EndBatch).
  // A batch's own walk has its number too.
  OpenDirectory* batch_of = nullptr;
  uint64_t batch_number = 0;
  RecordPiece* after_batch = nullptr;

  Walk() = default;
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  // Innermost first, so that a deep chain is not released recursively.
  ~Walk() {
    while (!levels.empty()) levels.pop_back();
  }
};

// An item of a pass's work on several threads: a walk to go on with, or
// the looks ahead of a walk's listing.
struct Work {
  std::unique_ptr<Walk> walk;
  std::shared_ptr<ChunkLooks> looks;
};

// What the walks of a pass on several threads share.
struct Pass {
  const PassSettings* settings = nullptr;
  OrderedRecord record;
  WorkPool<Work> pool;
  std::atomic<unsigned> waiting_directories{0};
  unsigned waiting_limit = 0;
  // Set by the first error, or where the pass is stopped from elsewhere
  // (see StopLendingPass): every walk ends after the entry at hand.
  std::atomic<bool> failed{false};
  // The first error, stored by the one that claims it; read once the
  // pass's threads are done.
  std::atomic<bool> failure_claimed{false};
  std::exception_ptr failure;
  std::atomic<uint64_t> files_deleted{0};
  std::atomic<uint64_t> bytes_deleted{0};
  std::atomic<uint64_t> directories_removed{0};
  std::atomic<uint64_t> not_deleted{0};
  std::atomic<uint64_t> failed_entries{0};
  // Another process asked for work and found no directory to take: a walk
  // may carve a batch of the names it lists next (CarveBatch). Batches wait
  // in `batches` until they are lent, or their walks take them back.
  // A batch is known by its number, never by its walk's address: a walk
  // lent and done is freed, and another may be made in its place.
  std::atomic<bool> batch_wanted{false};
  std::mutex batches_mutex;
  std::vector<std::unique_ptr<Walk>> batches;
  uint64_t batches_carved = 0;
  // Listings under way that came to their second chunk, of which batches
  // may be carved (see kChunksBeforeBatches).
  std::atomic<unsigned> large_listings{0};
};

void PutText(Walk& walk, std::string_view text) { RecordText(walk.piece, text); }

void PutColor(Walk& walk, int color) { RecordColor(walk.piece, color); }

// The line about to be begun is of `priority` (see SetLinePriority).
void PutLinePriority(Walk& walk, int priority) { RecordLinePriority(walk.piece, priority); }

void PutLineEnd(Walk& walk) { RecordLineEnd(walk.piece); }

// The pass ends with `error` unless it has one already; its walks end
// after the entries at hand.
void FailPass(Pass& pass, std::exception_ptr error) {
  if (!pass.failure_claimed.exchange(true)) pass.failure = std::move(error);
  pass.failed.store(true);
}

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

// Where the pass's lines are sent elsewhere, waits while too many of them
// are not yet delivered: no deletion runs further ahead of its line. The
// wait is outside the record's mutex, which the messenger that delivers
// them takes too.
void WaitForOutlet(Walk& walk) {
  ForwardedLines* outlet = walk.pass->record.outlet;
  if (outlet == nullptr || !ForwardedLinesFull(*outlet)) return;
  BeginOtherWait(walk.pass->pool);
  WaitForForwardedLines(*outlet);
  EndOtherWait(walk.pass->pool);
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
  WaitForOutlet(walk);
  for (;;) {
    if (!HandOverRecorded(pass.record, walk.piece) || EndRequested(walk)) return false;
    uint64_t seen = RecordWakes(pass.record);
    if (ComeForEarlierWork(pass.pool, walk.piece->place)) {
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
  constexpr size_t kSaidOfIt = 512;  // what follows the path, colours, marks
  size_t path = std::min(walk.shown.size() + walk.name.size(), kLongestShownPath);
  size_t start = walk.date.size() + walk.name.size() + path + kSaidOfIt;
  walk.line.reserve(start);
  ReserveRecord(walk.piece, start);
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
  OpenDirectory* directory = walk.levels.back().get();
  DayValue value = StampToDayValue(search.stamp);
  EntryAction action = ChooseAction(*walk.settings, search, value, directory->root);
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

// The batch of names that the walk's one directory stands for is done
// (see CarveBatch): it says why it could not be listed, if it could not,
// and what stays of it stays in its parent, whose times are put back over
// the changes its taker made as over the parent's own.
void FinishBatch(Walk& walk, OpenDirectory& batch) {
  OpenDirectory& parent = *batch.parent;
  if (batch.batch_failed != 0) PutListingFailed(walk, batch.batch_failed);
  if (batch.record.entry_stays || batch.record.subdirectory_stays.load(std::memory_order_relaxed)) {
    RecordSubdirectory(parent.record, false);
  }
  NoteChangesMadeElsewhere(parent.search, batch.changes_elsewhere);
}

// `directory` and everything entered from it are done: removes it (not the
// root, nor anything once the program is asked to end) or says that it
// stays, puts its times back, and tells its parent, which may be done then
// too. Its last line goes where its lines end: `last_piece`, when it was
// made, or else the walk's lines.
void FinishDirectory(Walk& walk, std::shared_ptr<OpenDirectory> directory) {
  while (directory != nullptr) {
    ApplyRecord(*walk.settings, directory->record, directory->search);
    std::shared_ptr<OpenDirectory> parent = directory->parent;
    if (directory->batch) {
      FinishBatch(walk, *directory);
    } else if (parent != nullptr) {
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
        RecordPiece* own = walk.piece;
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
    if (directory->search.skipped) directory->listing_skipped = true;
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

// The walk has listed the names of its innermost directory that come
// before those of its batch (`listing_on`), or ends that listing early: a
// batch not lent by now is taken back, and its names are listed on by the
// walk itself; a batch lent is left to its taker. Either way the walk's
// further lines go after the batch's.
void EndBatch(Walk& walk, bool listing_on) {
  Pass& pass = *walk.pass;
  OpenDirectory* directory = walk.batch_of;
  std::unique_ptr<Walk> back;
  {
    std::lock_guard<std::mutex> lock(pass.batches_mutex);
    auto waiting = std::find_if(pass.batches.begin(), pass.batches.end(),
                                [&walk](const std::unique_ptr<Walk>& batch) {
                                  return batch->batch_number == walk.batch_number;
                                });
    if (waiting != pass.batches.end()) {
      back = std::move(*waiting);
      pass.batches.erase(waiting);
    }
  }
  if (back != nullptr) {
    ClosePiece(pass.record, back->piece);
    // Its listing holds the directory still.
    directory->unfinished.fetch_sub(1, std::memory_order_relaxed);
  } else if (listing_on) {
    SkipHeldNames(directory->search);
  }
  ClosePiece(pass.record, walk.piece);
  walk.piece = walk.after_batch;
  walk.after_batch = nullptr;
  walk.batch_number = 0;
  walk.batch_of = nullptr;
}

// The listing of the walk's innermost directory has ended: it is done now,
// unless subdirectories entered from it are still being worked on by other
// threads. Then its last line gets a piece of its own after the lines so
// far, and the walk's further lines follow that piece.
void EndListing(Walk& walk) {
  std::shared_ptr<OpenDirectory> directory = walk.levels.back();
  if (walk.batch_of == directory.get()) EndBatch(walk, false);
  if (walk.pass != nullptr && directory->search.chunks_read >= kChunksBeforeBatches) {
    walk.pass->large_listings.fetch_sub(1, std::memory_order_relaxed);
  }
  StopLookingAhead(directory->search);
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

// Whether a subdirectory entered now would be given to a thread that comes
// free: work is wanted and not too many directories wait already.
bool HandOverWanted(Walk& walk) {
  if (walk.pass == nullptr) return false;
  Pass& pass = *walk.pass;
  // Other threads delete only once the output has taken a line: one that
  // takes none costs the entry at hand of this thread alone.
  return OutputTakesLines() && pass.waiting_directories.load() < pass.waiting_limit &&
         WorkWanted(pass.pool);
}

// A walk of the pass of `walk` on `directory` alone, at the walk's path,
// its lines in a piece of their own after the walk's lines so far, for
// another thread to take up. Throws std::bad_alloc with nothing changed.
std::unique_ptr<Walk> WalkAfter(Walk& walk, const std::shared_ptr<OpenDirectory>& directory) {
  auto other = std::make_unique<Walk>();
  other->settings = walk.settings;
  other->sockets = walk.sockets;
  other->pass = walk.pass;
  other->shown = walk.shown;
  other->levels.push_back(directory);
  other->piece = OpenPieceAfter(walk.pass->record, walk.piece);
  return other;
}

// Gives the subdirectory just entered, whose first entry is not yet
// delivered, to a thread that comes free, after HandOverWanted. Its lines
// then go to a piece of their own after the walk's lines so far.
void HandOver(Walk& walk, const std::shared_ptr<OpenDirectory>& subdirectory) {
  Pass& pass = *walk.pass;
  // What is allocated comes first, so that memory that runs out changes
  // nothing.
  subdirectory->shown_length = walk.shown.size();
  std::unique_ptr<Walk> handed = WalkAfter(walk, subdirectory);
  handed->first_pending = true;
  const RecordPlace* place = &handed->piece->place;
  // Where no idle thread takes it, a walk that waits for the output may take
  // it up first: one whose lines come after those of this walk, and so
  // after those of the subdirectory (which may be done and gone already).
  if (!OfferWork(pass.pool, place, Work{std::move(handed), nullptr})) {
    WakeRecordWaiterAfter(pass.record, walk.piece->place);
  }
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

// The next entry of the walk's innermost directory. Looks that its listing
// prepared ahead are offered to threads that are idle.
int NextEntry(Walk& walk) {
  SearchEntry& search = walk.levels.back()->search;
  unsigned chunks = search.chunks_read;
  int result = FindNextEntry(search);
  if (result == kChunkEnded) {
    if (walk.batch_of != nullptr) EndBatch(walk, true);
    result = FindNextEntry(search);
  }
  if (walk.pass == nullptr) return result;
  if (chunks < kChunksBeforeBatches && search.chunks_read >= kChunksBeforeBatches) {
    walk.pass->large_listings.fetch_add(1, std::memory_order_relaxed);
  }
  std::shared_ptr<ChunkLooks> looks = TakeLooksToShare(search);
  if (looks == nullptr) return result;
  size_t lookers = looks->names.size() / kEntriesPerLooker;
  for (size_t i = 0; i < lookers && FirstWorkWanted(walk.pass->pool); ++i) {
    OfferFirstWork(walk.pass->pool, Work{nullptr, looks});
  }
  return result;
}

// Another process asked for work, and the pass had no directory for it:
// what is left of the chunk of the innermost directory's listing, after
// the part the walk keeps, becomes a batch, a walk of its own on those
// names alone, for another process to take (see LendDirectory). Its lines
// go to a piece between the walk's lines for its part and those after
// them; the walk lists its part in a piece of its own, and then goes on
// after the batch (EndBatch).
void CarveBatch(Walk& walk) {
  Pass& pass = *walk.pass;
  const std::shared_ptr<OpenDirectory>& directory = walk.levels.back();
  if (directory->search.chunks_read < kChunksBeforeBatches) return;
  size_t left = EntriesLeftInChunk(directory->search);
  if (left < 2 * kLeastBatchEntries || !pass.batch_wanted.exchange(false)) return;
  // What is allocated comes first, so that memory that runs out changes
  // nothing.
  auto listed = std::make_shared<OpenDirectory>();
  listed->batch = true;
  listed->parent = directory;
  listed->shown_length = walk.shown.size();
  auto batch = std::make_unique<Walk>();
  batch->settings = walk.settings;
  batch->sockets = walk.sockets;
  batch->pass = &pass;
  batch->shown = walk.shown;
  batch->levels.push_back(listed);
  {
    std::lock_guard<std::mutex> lock(pass.batches_mutex);
    pass.batches.reserve(pass.batches.size() + 1);
  }
  // The taker's changes count as the pass's own only where the directory
  // is watched before they come.
  WatchChangesFromNow(directory->search);
  // The walk's lines so far, then an empty piece, then its own for its
  // part, the batch's in the rest of the empty one, and its lines after
  // the batch where they went so far.
  RecordPiece* gap = OpenPieceAfter(pass.record, walk.piece);
  RecordPiece* after = walk.piece;
  bool split = false;
  try {
    walk.piece = OpenPieceAfter(pass.record, gap);
    size_t keep = std::max(kLeastBatchEntries, left / kBatchShareKept);
    split = SplitChunk(directory->search, keep, kLeastBatchEntries, listed->names);
  } catch (...) {
    ClosePiece(pass.record, gap);
    if (walk.piece == after) throw;
    ClosePiece(pass.record, after);
    throw;
  }
  if (!split) {
    ClosePiece(pass.record, gap);
    ClosePiece(pass.record, after);
    return;
  }
  batch->piece = gap;
  directory->unfinished.fetch_add(1, std::memory_order_relaxed);
  walk.batch_of = directory.get();
  walk.after_batch = after;
  std::lock_guard<std::mutex> lock(pass.batches_mutex);
  batch->batch_number = ++pass.batches_carved;
  walk.batch_number = batch->batch_number;
  pass.batches.push_back(std::move(batch));
}

// A walk that entered a subdirectory itself (no thread was free for it
// then) finds the rest of the directory above only once that subdirectory
// is done. Where threads have come free meanwhile with nothing to take, or
// other processes ask for work, the rest of the subdirectory's listing is
// given to a thread instead, its lines in a piece of their own after the
// walk's lines so far, and the walk goes back up to find more work in the
// directory above (subdirectories for the idle threads, and for other
// processes). Then, or otherwise, the next entry of the innermost
// directory.
int NextEntryOrUp(Walk& walk) {
  if (walk.pass != nullptr && walk.pass->batch_wanted.load(std::memory_order_relaxed) &&
      walk.batch_of == nullptr && OutputTakesLines()) {
    CarveBatch(walk);
  }
  // A directory that gave a batch away keeps its walk, whose lines must
  // come before the batch's.
  if (walk.pass != nullptr && walk.levels.size() >= 2 &&
      walk.batch_of != walk.levels.back().get() && OutputTakesLines() &&
      WorkLacking(walk.pass->pool)) {
    // What is allocated comes first, so that memory that runs out changes
    // nothing.
    std::unique_ptr<Walk> rest = WalkAfter(walk, walk.levels.back());
    const RecordPlace* place = &rest->piece->place;
    walk.levels.pop_back();
    walk.shown.resize(walk.levels.back()->shown_length);
    OfferWork(walk.pass->pool, place, Work{std::move(rest), nullptr});
  }
  return NextEntry(walk);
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
      result = NextEntryOrUp(walk);
      continue;
    }
    if (result != 0) {
      // What the listing did not show stays unseen: a failure of the pass.
      if (result != -ENOENT) PutListingFailed(walk, result);
      EndListing(walk);
      if (!walk.levels.empty()) result = NextEntry(walk);
      continue;
    }
    if (!HandleEntry(walk, directory->search)) {
      if (HandOverLinesNow(walk)) return;
      result = NextEntryOrUp(walk);
      continue;
    }
    auto subdirectory = std::make_shared<OpenDirectory>();
    subdirectory->parent = walk.levels.back();
    int entered = EnterSubdirectory(directory->search, kSearchAll, subdirectory->search);
    while (MayTryAgain(walk, entered)) {
      entered = EnterSubdirectory(directory->search, kSearchAll, subdirectory->search);
    }
    // A subdirectory handed over is listed from its first entry on by the
    // thread that takes it up.
    bool handed = entered == 0 && HandOverWanted(walk);
    if (entered == 0 && !handed) entered = FindFirstEntryInEntered(subdirectory->search);
    entered = EnteredOutcome(entered);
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
      RecordSubdirectory(directory->record, false);
      subdirectory.reset();
      walk.shown.resize(directory->shown_length);
      if (HandOverLinesNow(walk)) return;
      result = NextEntryOrUp(walk);
      continue;
    }
    directory->unfinished.fetch_add(1, std::memory_order_relaxed);
    if (entered != 0) {
      // It cannot be listed; perhaps it can be removed all the same.
      walk.shown.resize(directory->shown_length);
      FinishDirectory(walk, std::move(subdirectory));
      result = NextEntry(walk);
    } else if (handed) {
      HandOver(walk, subdirectory);
      walk.shown.resize(directory->shown_length);
      result = NextEntry(walk);
    } else {
      StopLookingAhead(directory->search);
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

// Looks at entries ahead of a walk's listing until none is left, or the
// pass is to stop or end.
void LookAheadOfWalk(Pass& pass, ChunkLooks& looks) {
  while (!StopNoted() && !RunMustEnd() && !MemoryRanOut() &&
         !pass.failed.load(std::memory_order_relaxed) && LookAhead(looks)) {
  }
}

// Works on one walk of a pass on several threads, on this thread, until it
// is done or set aside (and then offered again). An error ends the whole
// pass in order: the directories still open are left as they are, and the
// first error is kept for the caller of the pass.
void RunWalk(Pass& pass, std::unique_ptr<Walk> walk) {
  try {
    int result = -ENOENT;
    if (walk->lent_back) {
      // Its listing has ended elsewhere.
      walk->lent_back = false;
    } else {
      result = NextEntry(*walk);
    }
    if (walk->first_pending) {
      walk->first_pending = false;
      // What entering it would have answered: a subdirectory whose listing
      // fails from the start is not removed, and its line says why.
      if (result != 0 && result != kEntryNotRead) {
        walk->levels.back()->entered = result;
        result = -ENOENT;  // its listing ends without a line of its own
      }
    }
    walk->set_aside = false;
    ListDirectories(*walk, result);
  } catch (...) {
    FailPass(pass, std::current_exception());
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
    OfferWork(pass.pool, place, Work{std::move(walk), nullptr});
    return;
  }
  ClosePiece(pass.record, walk->piece);
  AddToPass(pass, walk->counts);
}

// Only --jobs auto asks the descriptor budget.
unsigned ThreadsOfPass(const PassSettings& settings, FileSystemReach reach) {
  bool chosen = settings.jobs == kJobsAuto;
  return ThreadsOfPass(settings.jobs, reach, OnlineProcessors(),
                       chosen ? DirectoryDescriptorBudget() : 0);
}

// A pass on one thread: its lines go to the console as they come, and a
// stop (Ctrl+Z) waits for the entry at hand.
void PurgeOnOneThread(Walk& walk, PurgeCounts& counts) {
  HoldStops(true);
  try {
    ListDirectories(walk, NextEntry(walk));
  } catch (...) {
    // The directories still open get their times back.
    walk.levels.clear();
    HoldStops(false);
    throw;
  }
  HoldStops(false);
  AddCounts(counts, walk.counts);
}

}  // namespace

struct Lending {
  LentWork<Pass, std::unique_ptr<Walk>> work;
  // The names below the root of the directory that the pass begins with
  // (none for the root itself).
  std::vector<std::string> base;
};

namespace {

// Tells the pass how many processes ask for work.
void TellAsked(Pass& pass, int asking) {
  SetWorkAsked(pass.pool, static_cast<unsigned>(std::max(asking, 0)));
}

// Stops the pass from elsewhere: its walks end after the entries at hand,
// those that wait for the output too. It has no error of its own for that.
void StopPass(Pass& pass) {
  pass.failed.store(true);
  WakeRecordWaiters(pass.record);
}

// A pass that others may take work from, while it runs.
struct LendingOpen {
  Lending* lending;
  LendingOpen(Lending* lending, Pass& pass) : lending(lending) {
    if (lending != nullptr) OpenLending(lending->work, pass, TellAsked, StopPass);
  }
  LendingOpen(const LendingOpen&) = delete;
  LendingOpen& operator=(const LendingOpen&) = delete;
  ~LendingOpen() {
    if (lending != nullptr) CloseLending(lending->work);
  }
};

// A pass on several threads, from `root` on, whose walk has no piece yet.
// With `lending`, other processes may take subdirectories over; with
// `outlet`, the lines go there instead of the console.
void PurgeOnThreads(std::unique_ptr<Walk> root, unsigned threads, PurgeCounts& counts,
                    Lending* lending, ForwardedLines* outlet = nullptr) {
  const PassSettings& settings = *root->settings;
  Pass pass;
  pass.settings = &settings;
  size_t for_files = std::clamp(threads * kHeldOutputPerThreadForFiles, kHeldOutputLimitForFiles,
                                kMostHeldOutputForFiles);
  size_t limit = settings.held_output_limit != 0 ? settings.held_output_limit
                 : outlet != nullptr             ? kHeldOutputLimitForOutlets
                 : OutputMayBlock()              ? kHeldOutputLimit
                                                 : for_files;
  unsigned budget = DirectoryDescriptorBudget();
  // Directories that wait for their subdirectories hold descriptors too.
  pass.waiting_limit = std::min(
      {kWaitingDirectoriesPerThread * threads, kMostWaitingDirectories, std::max(1u, budget / 4)});
  root->pass = &pass;
  root->piece = StartRecord(pass.record, limit, outlet);
  DescriptorOpened(pass.pool);  // the root's
  const RecordPlace* place = &root->piece->place;
  HoldStops(true);
  try {
    LendingOpen open(lending, pass);
    RunWork(pass.pool, threads, budget, place, Work{std::move(root), nullptr}, [&pass](Work work) {
      if (work.looks != nullptr) {
        LookAheadOfWalk(pass, *work.looks);
      } else {
        RunWalk(pass, std::move(work.walk));
      }
    });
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

int PurgeDirectory(const std::string& mask, const PassSettings& settings, PurgeCounts& counts) {
  auto root = std::make_shared<OpenDirectory>();
  int opened = StartSearch(mask, kSearchAll, root->search);
  BoundSockets sockets;
  if (opened != 0) {
    SetLinePriority(kLineError);
    WriteStr(DirectoryProblemLine(DisplayText(MaskDirectory(mask)), opened));
    WriteLF();
    return opened;
  }
  JudgeListingByAge(settings, root->search);
  auto walk = std::make_unique<Walk>();
  walk->settings = &settings;
  walk->sockets = &sockets;
  walk->shown = DisplayText(mask.substr(0, mask.rfind('/') + 1));
  root->shown_length = walk->shown.size();
  root->root = true;
  walk->levels.push_back(std::move(root));
  SearchEntry& search = walk->levels.back()->search;
  FileSystemReach reach = ReachOfFileSystem(search.dir_fd);
  unsigned threads = ThreadsOfPass(settings, reach);
  // Where a look at an entry costs a request, threads that come free look
  // ahead of a listing.
  search.look_ahead = threads > 1 && reach != FileSystemReach::kLocal;
  if (threads <= 1 && settings.lending == nullptr) {
    PurgeOnOneThread(*walk, counts);
  } else {
    PurgeOnThreads(std::move(walk), threads, counts, settings.lending);
  }
  // Memory ran out: the pass has ended in order, and the run ends by the
  // error.
  if (MemoryRanOut()) throw std::bad_alloc();
  return 0;
}

std::shared_ptr<Lending> StartLending(uint64_t first_id, const std::vector<std::string>& base) {
  auto lending = std::make_shared<Lending>();
  lending->work.next_id = first_id;
  lending->base = base;
  return lending;
}

void CountAskingForWork(Lending& lending, int asking) {
  ChangeAsking(lending.work, asking, TellAsked);
}

bool LendDirectory(Lending& lending, LentDirectory& lent) {
  const std::vector<std::string>& base = lending.base;
  uint64_t id = LendItem(lending.work, [&lent, &base](Pass& pass, std::unique_ptr<Walk>& walk) {
    if (pass.failed.load() || RunMustEnd() || MemoryRanOut()) return false;
    // A subdirectory entered and handed over, not yet begun: its lines all
    // go to the piece made for it. (The directory a pass begins with was
    // lent to it, or is the root.)
    auto lendable = [](const Work& work) {
      return work.walk != nullptr && work.walk->first_pending && work.walk->levels.size() == 1 &&
             work.walk->levels.back()->parent != nullptr;
    };
    Work work;
    if (TakeWorkAway(pass.pool, lendable, work)) {
      walk = std::move(work.walk);
    } else {
      // Else a batch of names that a walk carved (CarveBatch), or one
      // carved for the next process to ask.
      std::lock_guard<std::mutex> lock(pass.batches_mutex);
      if (pass.batches.empty()) {
        pass.batch_wanted.store(true);
        return false;
      }
      walk = std::move(pass.batches.front());
      pass.batches.erase(pass.batches.begin());
      CountWorkAway(pass.pool);
    }
    const OpenDirectory* directory = walk->levels.back().get();
    lent.batch = directory->batch;
    lent.names = directory->names;
    if (directory->batch) directory = directory->parent.get();
    lent.inode = directory->search.dir_inode;
    lent.cutoff = pass.settings->cutoff;
    lent.shown = walk->shown;
    lent.path.clear();
    for (const OpenDirectory* at = directory; at->parent != nullptr; at = at->parent.get()) {
      lent.path.push_back(at->search.place_name);
    }
    lent.path.insert(lent.path.end(), base.rbegin(), base.rend());
    std::reverse(lent.path.begin(), lent.path.end());
    return true;
  });
  lent.id = id;
  return id != 0;
}

bool TakeLentLines(Lending& lending, uint64_t id, std::string_view text) {
  std::unique_ptr<Walk>* lent = FindLent(lending.work, id);
  if (lent == nullptr) return true;
  Walk* walk = lent->get();
  OrderedRecord& record = walk->pass->record;
  if (!RecordTakes(record, walk->piece, text.size())) return false;
  RecordText(walk->piece, text);
  HandOverRecorded(record, walk->piece);
  return true;
}

void EndLent(Lending& lending, uint64_t id, const LentOutcome& outcome) {
  // Once the walk is back, its pass may end at any time: what follows
  // BringWorkBack runs before the pass can close, under the lending's mutex.
  GiveBack(lending.work, id, [&outcome](std::unique_ptr<Walk>& walk) {
    if (!outcome.error.empty()) {
      FailPass(*walk->pass, std::make_exception_ptr(std::runtime_error(outcome.error)));
    }
    OpenDirectory& directory = *walk->levels.back();
    if (directory.batch) {
      // Its names are listed nowhere else: where the taker could not reach
      // them, they stay, as in a directory moved away while it was listed,
      // or their listing failed.
      walk->lent_back = true;
      if (!outcome.reopened) {
        RecordEntryStays(directory.record);
        int failed = outcome.entered != 0 ? outcome.entered : -EIO;
        if (failed != -ENOENT && failed != -EXDEV) directory.batch_failed = failed;
      } else {
        if (outcome.stays) RecordEntryStays(directory.record);
        directory.changes_elsewhere = outcome.changes_made;
        AddCounts(walk->counts, outcome.counts);
      }
    } else if (outcome.reopened) {
      walk->lent_back = true;
      walk->first_pending = false;
      if (outcome.entered != 0 && outcome.entered != kEntryNotRead) {
        directory.entered = outcome.entered;
      }
      if (outcome.stays) RecordEntryStays(directory.record);
      AddCounts(walk->counts, outcome.counts);
    }
    Pass& pass = *walk->pass;
    const RecordPlace* place = &walk->piece->place;
    BringWorkBack(pass.pool, place, Work{std::move(walk), nullptr});
    // Its lines may be the earliest now: a walk that waits for the output
    // sets itself aside for it where no thread is idle.
    WakeRecordWaiters(pass.record);
  });
}

bool LendingPassIdle(Lending& lending) {
  return LookAtLendingPass(lending.work, [](Pass& pass) { return ThreadsIdle(pass.pool); });
}

bool BatchesMayCome(Lending& lending) {
  return LookAtLendingPass(lending.work, [](Pass& pass) {
    return pass.large_listings.load(std::memory_order_relaxed) > 0;
  });
}

bool LendingPassFailed(Lending& lending) {
  return LookAtLendingPass(lending.work, [](Pass& pass) { return pass.failed.load(); });
}

void StopLendingPass(Lending& lending) { StopLending(lending.work, StopPass); }

size_t HeldBytesOfLentPass() { return kHeldOutputLimitForOutlets; }

void PurgeLentDirectory(const std::string& mask, const PassSettings& settings,
                        const LentDirectory& lent, ForwardedLines& outlet, LentOutcome& outcome) {
  outcome = LentOutcome{};
  auto top = std::make_shared<OpenDirectory>();
  unsigned threads = 1;
  {
    OpenDirectory root;
    int opened = StartSearch(mask, kSearchAll, root.search);
    if (opened != 0) {
      outcome.entered = opened;
      return;
    }
    JudgeListingByAge(settings, root.search);
    FileSystemReach reach = ReachOfFileSystem(root.search.dir_fd);
    threads = ThreadsOfPass(settings, reach);
    root.search.look_ahead = threads > 1 && reach != FileSystemReach::kLocal;
    int entered = EnterBelowRoot(root.search, lent.path, lent.inode, kSearchAll, top->search);
    if (entered != 0) {
      outcome.entered = entered;
      return;
    }
  }
  if (lent.batch) {
    ListNamesOnly(top->search, lent.names);
    // The names of the purge's root: its lost+found stays.
    top->root = lent.path.empty();
  }
  outcome.reopened = true;
  BoundSockets sockets;
  auto walk = std::make_unique<Walk>();
  walk->settings = &settings;
  walk->sockets = &sockets;
  walk->shown = lent.shown;
  walk->first_pending = true;
  top->shown_length = walk->shown.size();
  walk->levels.push_back(top);
  try {
    // Its lines go to the outlet in the order of one thread on one thread
    // too: several such passes may run at once in this process.
    PurgeOnThreads(std::move(walk), threads, outcome.counts, settings.lending, &outlet);
  } catch (const std::exception& error) {
    outcome.error = error.what();
    outcome.stays = true;
    return;
  }
  outcome.entered = top->entered;
  outcome.changes_made = top->search.changes_made;
  // A pass stopped from elsewhere may have left anything in it.
  outcome.stays = top->record.entry_stays ||
                  top->record.subdirectory_stays.load(std::memory_order_relaxed) ||
                  top->listing_skipped ||
                  (settings.lending != nullptr && LendingStopped(settings.lending->work));
}
