// The recursive purge of one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
