// The recursive purge of one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "purge/forwarded_lines.h"
#include "purge/pass_settings.h"

// What a pass did (or, in a dry run, would do).
struct PurgeCounts {
  uint64_t files_deleted = 0;  // every entry deleted that is not a subdirectory
  uint64_t bytes_deleted = 0;  // the sizes of those entries
  uint64_t directories_removed = 0;
  uint64_t not_deleted = 0;  // old entries and subdirectories that stay by rule
  uint64_t failed = 0;       // old entries whose deletion the system refused by error
};

// Deletes every entry below the directory that `mask` names that is old by
// `settings` (see PassSettings), showing one line for each; descends only
// into old subdirectories and removes them once their contents are gone. An
// entry that stays says so on its line. The directory that `mask` names is
// never removed; it is opened afresh with every call, and when it cannot be
// opened or is refused as a purge root (see OpenPurgeRoot), one line says so
// in place of the entries. A pass on several threads shows the lines, makes
// the deletions and counts of a pass on one thread, the lines in the same
// order. Adds what it did to `counts`. Returns early, after the entry at
// hand, when a signal asked the program to end; every directory still open
// then gets its times back. Returns 0, or the code why the root could not
// be listed. Throws ConversionError for an entry whose stamp cannot be
// converted. Holds stops while it runs (see HoldStops): a stop (Ctrl+Z)
// waits for the entry at hand of every thread.
int PurgeDirectory(const std::string& mask, const PassSettings& settings, PurgeCounts& counts);

// A pass whose subdirectories other processes may take over (fegaus-mpi):
// a subdirectory entered and ready to be listed is lent out, the taker
// lists it from its own root and sends its lines back, and the pass
// finishes it as its own once the taker is done.
struct Lending;

// A subdirectory lent out: where it lies below the root, and what it is.
struct LentDirectory {
  uint64_t id = 0;
  uint64_t inode = 0;             // on the root's file system
  DayValue cutoff = 0;            // the pass's (see PassSettings)
  std::string shown;              // its path as its lines show it, with "/" after it
  std::vector<std::string> path;  // its names below the root, outermost first
  // A batch: only these names of the directory are lent (the lender lists
  // the rest of it, and removes it).
  bool batch = false;
  std::vector<std::string> names;
};

// What the taker of a lent subdirectory did there.
struct LentOutcome {
  // False when the taker could not reach the subdirectory safely: the
  // lender then lists it itself.
  bool reopened = false;
  int entered = 0;     // what its listing answered at first (see FindFirstEntryIn)
  bool stays = false;  // something in it stays, so it cannot be removed
  PurgeCounts counts;
  // What ended its pass there with an error ("" for none): the lender's
  // pass ends with it too, as a pass on one process ends with the error of
  // any of its threads.
  std::string error;
  // The changes it made in the directory itself (a batch's lender counts
  // them as its own).
  uint64_t changes_made = 0;
};

// A lending for the passes whose settings name it (PassSettings::lending):
// while such a pass runs, its subdirectories may be lent out with
// LendDirectory, under ids from `first_id` on. `base`: the names below the
// root of the directory the pass begins with (none for the root).
std::shared_ptr<Lending> StartLending(uint64_t first_id, const std::vector<std::string>& base = {});

// `asking` more other processes (fewer, when negative) may take work: the
// pass keeps that many more subdirectories ready to be lent.
void CountAskingForWork(Lending& lending, int asking);

// Lends out a subdirectory that waits to be listed, when the pass has one,
// or else a batch of the names of a directory that a walk lists. Where it
// has neither, a walk of the pass carves a batch at its next entry (from
// the chunk of its listing at hand, when enough is left of it) for the next
// call; a batch that is not lent by the time the walk comes to its names
// is listed by the walk itself.
bool LendDirectory(Lending& lending, LentDirectory& lent);

// Takes the lines that the taker of `id` sent into the pass's record, as
// they stand, unless the record holds too much before them: false then
// (try again later).
bool TakeLentLines(Lending& lending, uint64_t id, std::string_view text);

// The taker of `id` is done: the pass finishes the subdirectory (or lists
// it itself, when it was not reopened). A batch whose taker could not
// reach its directory stays, and so does the directory.
void EndLent(Lending& lending, uint64_t id, const LentOutcome& outcome);

// The pass runs, and a thread of it has nothing to do: the process may
// take work over from others.
bool LendingPassIdle(Lending& lending);

// The pass open for lending, if any, lists a directory so large that
// LendDirectory may find a batch of it soon where it found nothing now.
bool BatchesMayCome(Lending& lending);

// The pass open for lending, if any, ended with an error, or was stopped.
bool LendingPassFailed(Lending& lending);

// Stops the pass open for lending, and every pass opened for the lending
// from now on, as an error of one of its threads would: its walks end
// after the entries at hand. For an error elsewhere that ends the pass
// this work is part of. The pass itself has no error for that: one that
// comes back with a subdirectory lent out is still its error.
void StopLendingPass(Lending& lending);

// Lists the subdirectory `lent` below the root of `mask` as a pass of
// `settings` would, its lines going to `outlet`. Several may run at once
// on threads of their own; each may lend its own subdirectories on in turn
// (PassSettings::lending, whose base is `lent.path`). Every step is checked:
// each name must be a directory on the root's file system and mount,
// reached without following a link, and the last one the subdirectory that
// was lent (its inode). Not locked: its lender holds it. A batch is
// listed by its names alone, and its directory is neither removed nor
// given its times back: its lender does that. An error that ends its pass
// is given as `outcome.error`.
void PurgeLentDirectory(const std::string& mask, const PassSettings& settings,
                        const LentDirectory& lent, ForwardedLines& outlet, LentOutcome& outcome);

// The bytes of lines that a pass of PurgeLentDirectory holds at most while
// they cannot go to its outlet yet, beside those of the entries at hand.
size_t HeldBytesOfLentPass();
