// The recursive purge of one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "purge/day_value.h"

// What a pass did (or, in a dry run, would do).
struct PurgeCounts {
  uint64_t files_deleted = 0;  // every entry deleted that is not a subdirectory
  uint64_t bytes_deleted = 0;  // the sizes of those entries
  uint64_t directories_removed = 0;
  uint64_t not_deleted = 0;  // old entries and subdirectories that stay by rule
  uint64_t failed = 0;       // old entries whose deletion the system refused by error
};

// Which times of an entry make it old (--age-by): every time chosen must lie
// before the cut-off date. The first three are those of files and every
// other entry that is no directory, the last three those of directories.
constexpr unsigned kAgeByAccess = 0x01;
constexpr unsigned kAgeByChange = 0x02;  // the inode's change time
constexpr unsigned kAgeByModify = 0x04;  // the last-write time
constexpr unsigned kAgeByDirectoryAccess = 0x08;
constexpr unsigned kAgeByDirectoryChange = 0x10;
constexpr unsigned kAgeByDirectoryModify = 0x20;
// The last-write date alone.
constexpr unsigned kAgeByDefault = kAgeByModify | kAgeByDirectoryModify;

// How a pass judges and shows entries.
struct PurgeRules {
  unsigned age_by = kAgeByDefault;
  // Only lines of entries deleted and of deletions that failed by error:
  // nothing of what stays by rule.
  bool quiet = false;
  // Beyond the old system's rules, which keep hidden and read-only
  // directories as files and never delete a read-only entry: a hidden
  // directory is entered, emptied and removed like any other
  // (--enter-hidden); read-only entries are deleted, read-only directories
  // entered and removed (--delete-read-only).
  bool enter_hidden = false;
  bool delete_read_only = false;
};

// Reads the letters of --age-by: "a", "c", "m" for the access, change and
// last-write time of entries that are no directory, "A", "C", "M" for those
// of directories. A kind for which no letter is given is judged by its
// last-write time. Returns false for an empty text or any other character.
bool ParseAgeBy(const std::string& letters, unsigned& age_by);

// Deletes every entry below the directory that `mask` names whose last-write
// date lies before the `cutoff` date, showing one line for each; descends
// only into old subdirectories and removes them once their contents are
// gone. An entry that stays says so on its line. The directory that `mask`
// names is never removed; it is opened afresh with every call, and when it
// cannot be opened or is refused as a purge root (see OpenPurgeRoot), one
// line says so in place of the entries. `rules` says which times make an
// entry old and which lines are shown. Adds what it did to `counts`.
// Returns early, after the entry at hand, when a signal asked the program to
// end; every directory still open then gets its times back. Returns 0, or
// the code why the root could not be listed. Throws ConversionError for an
// entry whose stamp cannot be converted.
int PurgeDirectory(const std::string& mask, DayValue cutoff, PurgeCounts& counts,
                   const PurgeRules& rules = PurgeRules());

// From now on a pass runs on `jobs` threads, 0 meaning one for each online
// processor. Its lines, its deletions and its counts are those of a pass on
// one thread, the lines in the same order.
void SetPurgeJobs(unsigned jobs);

// For tests: a pass on several threads holds at most about `bytes` of lines
// that cannot be written yet, with those in the output's buffer, before its
// threads wait (0: the program's own limit, 64 KB where the output is a
// pipe, a terminal or a socket, 1 MB where it is a file).
void LimitHeldOutput(size_t bytes);

// The path as shown on an entry's line: a path of more than 4 096 bytes shows
// its first and last bytes around "…", 4 096 bytes in all. `directory` and
// `name` are display texts (see DisplayText); the path is `directory`
// followed by `name`.
std::string ShownPath(const std::string& directory, const std::string& name);
