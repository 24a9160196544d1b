// Everything that configures one pass, handed to it as one value: nothing
// else in the process changes what a pass does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "purge/day_value.h"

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

// --jobs auto: the threads of a pass are chosen by the file system that its
// root lies on when the pass opens it.
constexpr unsigned kJobsAuto = ~0u;

// Subdirectories lent to other processes (see purge.h).
struct Lending;

struct PassSettings {
  // Entries whose chosen times lie before this date are old.
  DayValue cutoff = 0;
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
  // Nothing is deleted; every line, count and check is that of a real pass
  // (--dry-run).
  bool dry_run = false;
  // Entries whose name matches one of these shell patterns are left alone
  // at every depth, as if they were not there (--exclude).
  std::vector<std::string> excluded;
  // Threads of the pass (--jobs): a number, 0 for one for each online
  // processor, or kJobsAuto for as many as the root's file system wants
  // (see ThreadsOfPass).
  unsigned jobs = 1;
  // For tests: a pass on several threads holds at most about this many
  // bytes of lines that cannot be written yet, with those in the output's
  // buffer, before its threads wait. 0: the program's own limit, 64 KB
  // where the output is a pipe, a terminal or a socket, 1 MB where it is a
  // file.
  size_t held_output_limit = 0;
  // fegaus-mpi: other processes may take the pass's subdirectories over
  // through this lending (nullptr: none may).
  Lending* lending = nullptr;
};
