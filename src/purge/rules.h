// The rules of a pass: which entries are old, which are entered, deleted or
// kept and why, and whether a directory could be removed. The walk asks
// them about every entry it lists and does what they answer; the platform
// below only lists, looks, locks, deletes and removes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "purge/day_value.h"
#include "purge/pass_settings.h"

// Why an entry stays by rule: kept before the system was asked to delete
// it. Every other non-zero outcome of an entry is the system's (-errno).
constexpr int kKeptDirectory = -100101;    // a directory kept as a file (hidden or read-only)
constexpr int kKeptReadOnly = -100102;     // the owner has no write permission
constexpr int kKeptDevice = -100103;       // a device node
constexpr int kKeptSocketInUse = -100104;  // a socket bound by a running program
constexpr int kKeptSocket = -100105;       // a socket that may be in use (see KeepByRule)
constexpr int kKeptLocked = -100106;       // a directory another process holds with flock

// True for the codes above.
bool KeptByRule(int code);

// True when the system refused to delete, enter or remove an entry by error
// (`result`), as opposed to an entry that stays by rule, one that is gone
// by now, one that was swapped for another, or a directory not yet empty.
bool FailedByError(int result);

// Reads the letters of --age-by: "a", "c", "m" for the access, change and
// last-write time of entries that are no directory, "A", "C", "M" for those
// of directories. A kind for which no letter is given is judged by its
// last-write time. Returns false for an empty text or any other character.
bool ParseAgeBy(const std::string& letters, unsigned& age_by);

// Whether `name` matches one of the patterns that `settings` excludes: shell
// patterns (fnmatch), where "*" and "?" match a leading dot too, "?" and
// classes such as "[[:alpha:]]" match a character of UTF-8, and a name
// that is no UTF-8 is matched byte by byte. "." and ".." never are.
bool IsExcluded(const PassSettings& settings, const std::string& name);

// Whether every time that `settings.age_by` chooses for an entry of its kind
// lies before the cut-off date; `value` is the day of its last-write stamp.
bool IsOld(const PassSettings& settings, const SearchEntry& entry, DayValue value);

// What the pass does with an entry that a listing delivered.
enum class EntryAction {
  kPassOver,  // "." or "..": neither shown nor counted
  kLeave,     // stays without a line: excluded, not old, or the root's lost+found
  kEnter,     // an old directory: entered, and removed once its contents are gone
  kDelete,    // old and no directory to enter: DeleteEntry deletes or keeps it
};

// Chooses the action for `entry`, whose last-write stamp lies on the day
// `value`. An excluded entry is left alone at every depth, as if it were
// not there (a directory is not entered); `in_root` when it lies directly in the pass's root, whose
// lost+found (a directory owned by root) fsck needs. A hidden directory is
// entered only with enter_hidden, a read-only one only with
// delete_read_only; otherwise it is handed to DeleteEntry as a file, which
// keeps it.
EntryAction ChooseAction(const PassSettings& settings, const SearchEntry& entry, DayValue value,
                         bool in_root);

// The sockets that programs have bound to files, as far as a pass has read
// them: at its first socket, and once more at its first socket not found
// there, so that one bound meanwhile is found too. One per pass, shared by
// its threads.
struct BoundSockets {
  std::mutex mutex;
  bool read = false;
  bool read_again = false;
  BoundSocketFiles files;
};

// Whether the socket file (`device`, `inode`) is bound by a running
// program: 1, 0, or -1 when that cannot be told (see ReadBoundSockets).
int SocketBound(BoundSockets& sockets, dev_t device, ino_t inode);

// The rule that keeps an old entry that ChooseAction hands to DeleteEntry,
// before the system is asked: kKeptDirectory for a directory, kKeptReadOnly
// for a read-only entry (unless delete_read_only), kKeptDevice for a device
// node, -EBUSY for a mount point (its file system is never asked),
// kKeptSocketInUse for a socket bound by a running program and, where that
// cannot be told, kKeptSocket for one created or changed since the system
// booted (its last-write time proves nothing: anyone may set it). 0 when
// it may be deleted.
int KeepByRule(const PassSettings& settings, BoundSockets& sockets, const SearchEntry& entry);

// Deletes the entry that `entry` delivered last, unless KeepByRule keeps
// it; a dry run deletes nothing and answers what the system would have
// (CheckDelete). Returns 0 when it was deleted (or would have been), a
// kKept* code, or the system's answer (-errno).
int DeleteEntry(const PassSettings& settings, BoundSockets& sockets, SearchEntry& entry);

// What entering an old subdirectory came to, by FindFirstEntryIn's answer:
// kKeptLocked where another program holds it (kHeldByOther); every other
// answer as it is.
int EnteredOutcome(int entered);

// The rules' record of a directory that the pass lists: whether anything in
// it stays, so that it cannot be removed, and whether a subdirectory was
// removed from it, so that it changed. A real pass asks the system, which
// refuses a directory that is not empty; a dry run deletes nothing and goes
// by this record.
struct DirectoryRecord {
  bool entry_stays = false;  // kept by the thread that lists the directory
  // Told by the thread that finishes a subdirectory, before the directory
  // itself is finished.
  std::atomic<bool> subdirectory_removed{false};
  std::atomic<bool> subdirectory_stays{false};
};

// An entry of the directory stays: not old, kept, failed.
void RecordEntryStays(DirectoryRecord& record);

// A subdirectory entered from the directory (or refused to be) was
// `removed`, or stays.
void RecordSubdirectory(DirectoryRecord& record, bool removed);

// Once everything entered from the directory `search` lists is done: in a
// real pass, a directory from which a subdirectory was removed gets its
// times put back when its search is closed (NoteSubdirectoryRemoved).
void ApplyRecord(const PassSettings& settings, const DirectoryRecord& record, SearchEntry& search);

// Removes the subdirectory that `contents` listed, once its listing ended
// and everything entered from it is done. A dry run removes nothing: it
// answers what the system would (CheckDeleteDir), and -ENOTEMPTY when
// something in it stays by `record`, or the listing left entries out or
// did not run (see SearchEntry::skipped). Returns 0 when it was removed
// (or would have been), else -errno.
int RemoveSubdirectory(const PassSettings& settings, const DirectoryRecord& record,
                       SearchEntry& contents);
