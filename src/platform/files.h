// Directory search and deletion, relative to open directory descriptors.
//
// A search keeps the directory it lists open. Everything below the directory
// that a mask names is reached through that descriptor and a bare name
// (openat, fstatat, unlinkat), never through a path string, and no symbolic
// link below it is ever followed: a cleaner running as root in a directory
// that anyone may write to must not be steered outside it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Attribute bits of an entry.
constexpr uint8_t kAttrReadOnly = 0x01;  // the owner has no write permission
constexpr uint8_t kAttrHidden = 0x02;    // the name begins with "." ("." and ".." excepted)
constexpr uint8_t kAttrSystem = 0x04;    // socket, FIFO or device node
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchived = 0x20;  // never set on Linux

// The attribute mask that lists every file and directory.
constexpr uint8_t kSearchAll = 0x37;

// The changes that the pass made to a directory it works in, and whether
// anyone else changed it meanwhile: only then are its times put back.
// From the pass's first change in it, the directory is watched with
// inotify; on a file system that others may change from elsewhere
// (network, FUSE), its change time is read after the pass's changes as
// well (before the next chunk of its listing), and compared once more when
// it is closed; where no
// watch can be had, its change time is compared before and after each of
// the pass's changes instead.
struct DirectoryChanges {
  std::mutex mutex;
  int64_t change_time[2] = {0, 0};  // ctime s, ns, as opened or as the pass's last change left it
  bool foreign = false;             // changed by someone else since it was opened
  bool first_change_made = false;   // the way of watching is chosen
  bool watched = false;             // by inotify, from the first change on
  // The inotify watch on the directory, or -1 (compared by change time
  // then), whether its events showed a change of someone else's, and how
  // many deletions they showed; kept under the inotify instance's lock.
  int watch = -1;
  bool watch_saw_change = false;
  uint64_t deletions_seen = 0;
  std::atomic<uint64_t> own_deletions{0};  // the pass's, since the watch began
  // The pass changed it since its change time was last read.
  bool change_time_unread = false;
  // The pass's changes in it that succeeded: its own, and those that other
  // processes made for it (see NoteChangesMadeElsewhere), of which there
  // were some.
  std::atomic<uint64_t> made{0};
  bool changed_elsewhere = false;
};

// What a look at an entry found (statx, without following a link).
struct LookedEntry {
  int result = 0;  // 0, or -errno
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint64_t size = 0;
  uint64_t inode = 0;
  uint32_t device_major = 0;
  uint32_t device_minor = 0;
  uint64_t mount_id = 0;
  int64_t access_seconds = 0;
  int64_t change_seconds = 0;
  int64_t modify_seconds = 0;
};

// What a look at an entry needs of its search: taken over when looks are
// made ahead of the listing, for the search goes on meanwhile.
struct LookContext {
  int dir_fd = -1;
  bool root_local = false;
  uint64_t root_mount_id = 0;
  int64_t young_from = INT64_MAX;
  unsigned judged_times = 0x3f;
};

// The entries of a listing's chunk that are still to be delivered, looked at
// ahead of the listing by other threads (see SearchEntry::look_ahead):
// each thread that runs LookAhead takes the next entry that no one has
// taken and looks at it as FindNextEntry would. FindNextEntry takes what
// they found, waits for a look that another thread has taken, and looks
// itself at an entry that no one has taken yet.
struct EntryLook {
  std::atomic<int> done{0};  // set once `looked` is filled
  int64_t taken_at_ms = 0;   // CLOCK_MONOTONIC_COARSE
  LookedEntry looked;
};
struct ChunkLooks {
  LookContext context;
  std::string pattern;
  std::unique_ptr<char[]> records;     // as the listing gave them
  std::vector<uint32_t> names;         // where each record's name begins in `records`
  std::unique_ptr<EntryLook[]> looks;  // one per record
  std::atomic<size_t> next_free{0};    // the first entry that no one has taken
  std::atomic<bool> abandoned{false};  // no look is taken any more
};

struct SearchEntry {
  // The entry delivered last.
  uint8_t attribute = 0;
  uint32_t stamp = 0;  // last write, local time, packed (see PackStamp)
  uint64_t size = 0;
  std::string name;

  // What the listing saw of that entry (lstat), used to recognise it later.
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  int64_t access_seconds = 0;  // atime
  int64_t change_seconds = 0;  // ctime
  int64_t modify_seconds = 0;  // mtime, the time that `stamp` packs
  uint64_t mount_id = 0;       // the mount the entry lies on (a mount point's own)
  // For kEntryNotRead: why the entry named `name` could not be looked at.
  int entry_error = 0;

  // The search: the listed directory, open, and what is left of its listing.
  int dir_fd = -1;
  // Where the listed directory stands: the directory that holds it (open,
  // or -1 when that is not known) and its name there, with what it is.
  // Before each chunk of the listing the name must still lead to it.
  int place_fd = -1;
  bool place_owned = false;  // place_fd is closed with the search
  std::string place_name;
  dev_t dir_device = 0;
  ino_t dir_inode = 0;
  std::string pattern;
  uint8_t attribute_mask = kSearchAll;  // hidden, system, directory entries listed only when set
  dev_t root_device = 0;
  uint64_t root_mount_id = 0;
  // The root's file system answers a look at an entry without syncing
  // exactly as with it (a local one), so one look suffices.
  bool root_local = false;
  // Elsewhere a look that does not sync may give attributes kept from
  // before, and the entry is looked at once more, synced, unless the times
  // that `judged_times` names (kTime... bits, those of a directory shifted
  // left by 3) all lie at or after `young_from` (seconds since the epoch):
  // kept attributes show times older than the truth, never newer, unless
  // someone set a time back meanwhile, so an entry that looks young is
  // young. The search's caller sets them on its root; FindFirstEntryIn
  // hands them down. By default every entry is looked at twice.
  int64_t young_from = INT64_MAX;
  unsigned judged_times = 0x3f;
  std::unique_ptr<char[]> buffer;
  int buffer_used = 0;
  int buffer_pos = 0;
  // Whether other threads may look at the entries of a chunk ahead of the
  // listing (set by the search's caller; FindFirstEntryIn hands it down).
  // FindNextEntry then prepares the looks of the entries left in each chunk,
  // when there are enough of them, and hands them out once through
  // TakeLooksToShare.
  bool look_ahead = false;
  std::shared_ptr<ChunkLooks> looks;  // of the chunk being delivered
  size_t look_slot = 0;               // the record of `looks` delivered next
  bool looks_to_share = false;
  bool looks_declined = false;  // too few entries left in this chunk
  // The listed directory's own times as found, put back by CloseSearch when
  // something inside was deleted and the directory still stands.
  int64_t dir_times[4] = {0, 0, 0, 0};  // atime s, ns, mtime s, ns
  bool contents_changed = false;
  std::unique_ptr<DirectoryChanges> changes;  // of the listed directory
  DirectoryChanges* place_changes = nullptr;  // of the directory that holds it
  // The listing left out entries that are in the directory: names passed
  // over ("." and ".." excepted; those of the mask's pattern or the
  // attribute mask, or not looked at), or everything after a listing
  // that failed or ended early because the directory was moved away.
  bool skipped = false;
  // The chunks of the listing read so far.
  unsigned chunks_read = 0;
  // Where FindNextEntry answers kChunkEnded once, before the record there
  // (an offset in `buffer`; -1 for none: see SplitChunk).
  int hold_at = -1;
  // The listing is only the names given (see ListNamesOnly): it ends with
  // them, and its directory's times are left to whoever lists the rest.
  bool names_only = false;
  // Once closed: the changes that the pass made in the directory (see
  // DirectoryChanges::made).
  uint64_t changes_made = 0;
};

// The times of an entry (bits of SearchEntry::judged_times; a directory's
// are shifted left by 3).
constexpr unsigned kTimeAccess = 0x01;
constexpr unsigned kTimeChange = 0x02;
constexpr unsigned kTimeModify = 0x04;

// Packs a point in time (seconds since the epoch) as a last-write stamp in
// local time: date in the high 16 bits (years since 1980 << 9 | month << 5 |
// day), time in the low 16 bits (hour << 11 | minute << 5 | seconds / 2).
// Times before 1980 give 1 January 1980 00:00:00, times after 2107 give
// 31 December 2107 23:59:58.
uint32_t PackStamp(int64_t seconds_since_epoch);

// Why a purge root was refused, beyond the codes (-errno) of a root that
// could not be opened.
constexpr int kRefusedFileSystemRoot = -100001;    // the process's "/", however reached
constexpr int kRefusedKernelFileSystem = -100002;  // proc, sysfs, devtmpfs, cgroup, ...
constexpr int kRefusedForeignLink = -100003;       // a link of another user on the way
// A tmpfs that cannot be told apart from devtmpfs (/dev), since the mount
// table cannot be read (no /proc, as in a bare chroot).
constexpr int kRefusedUnknownTmpfs = -100004;
// The system's runtime state: /run (so /var/run and /var/lock too), /dev,
// /sys, /proc, or below one of them, however reached or mounted.
constexpr int kRefusedRuntimeDirectory = -100005;

// A purge root, opened to be listed.
struct PurgeRoot {
  int fd = -1;
  int parent_fd = -1;  // O_PATH descriptor of the directory holding it, or -1
  std::string name;    // its name in that directory
};

// Opens `directory` for a purge, safely: component by component through
// descriptors, without ever looking a name up twice. ".." is taken by the
// kernel from the directory reached so far. A symbolic link on the way is
// followed only when it belongs to root or to the process's effective user
// (at most 40 of them); one of another user gives kRefusedForeignLink. The
// directory reached is then refused when it is the process's root
// (kRefusedFileSystemRoot), lies on a kernel file system
// (kRefusedKernelFileSystem), or is runtime state (kRefusedRuntimeDirectory:
// it or a directory above it, reached by ".." from the descriptor, is /run,
// /var/run, /var/lock, /dev, /sys or /proc by device and inode, or its file
// system is one mounted whole at or below them, as a bind mount of a part of
// one elsewhere shows). Every check is made on the descriptor that is
// handed back. Returns 0 with `root` filled (the caller closes both
// descriptors), else the code; nothing is left open then.
int OpenPurgeRoot(const std::string& directory, PurgeRoot& root);

// OpenPurgeRoot on `mask`'s directory, only to tell whether a pass could
// list it: 0 or the code.
int CheckMaskDirectory(const std::string& mask);

// Who answers the requests on a file system, as its type (fstatfs) tells.
enum class FileSystemReach {
  kLocal,    // the kernel itself, from memory or a disk of this machine
  kNetwork,  // a server over the network, or a cluster's lock manager
  kDaemon,   // a process of user space through FUSE (a request and its answer each)
};

// The reach of the file system that the open descriptor `fd` lies on.
// NFS, SMB/CIFS, Ceph, 9p, AFS, Coda, NCP, Lustre, GPFS, BeeGFS, ACFS,
// OCFS2 and GFS2 are kNetwork, FUSE (and so virtiofs, sshfs, s3fs, ...)
// kDaemon; every other type, and one that cannot be read, kLocal.
FileSystemReach ReachOfFileSystem(int fd);

// The system's text for an error code (-errno).
std::string SystemErrorText(int code);

// How many directories a pass may hold open at once: the process's limit of
// descriptors (raised to the hard limit) less those open now and a few
// kept free. At least 1.
unsigned DirectoryDescriptorBudget();

// Starts a search on `mask`: the directory before its last "/" ("/" itself
// when that is the first character, the current directory when there is no
// "/") is opened with OpenPurgeRoot, and the names in it are matched against
// the mask's last component with the classic wildcard rules ("*.*" and "*"
// match every name, "?" one character). Delivers nothing yet: FindNextEntry
// gives the first matching entry, "." and ".." included. Returns 0, or the
// code of OpenPurgeRoot (nothing to release then).
int StartSearch(const std::string& mask, uint8_t attribute_mask, SearchEntry& search);

// StartSearch, then the first matching entry. Returns 0 with the entry
// filled, else non-zero (nothing to release then).
int FindFirstEntry(const std::string& mask, uint8_t attribute_mask, SearchEntry& search);

// Starts a search of every entry of the subdirectory that `parent` delivered
// last, opened through the parent's descriptor without following a link.
// The directory is locked (flock, exclusive) for as long as it is listed, as
// cleaners of /tmp do. Refuses (non-zero, nothing entered) when the
// directory opened is not the one listed (device or inode changed in
// between), when it lies on another file system or mount than the search's
// root (told without asking the file system mounted there, so that one
// that does not answer holds up nothing), when another process holds a lock
// on it (kHeldByOther: flock's EWOULDBLOCK), or when it cannot be opened (no
// descriptor left, no permission: whether it is locked cannot be told
// then). Whatever it answers but 0 and kEntryNotRead (entered, its first
// entry not looked at: see FindNextEntry), the subdirectory must not be
// removed. Either way `search` then knows where the subdirectory stands,
// for DosDeleteDir: from here on `parent` may list on, and the
// subdirectory may be worked on by another thread, as long as `parent`
// stays open until that is done. A directory listed keeps its access time
// where the process may ask for that (it owns it, or has CAP_FOWNER).
int FindFirstEntryIn(SearchEntry& parent, uint8_t attribute_mask, SearchEntry& search);

// FindFirstEntryIn in two steps: the subdirectory is entered (opened and
// locked, with every refusal of FindFirstEntryIn; 0 when entered, and
// nothing delivered yet), and then its first entry is delivered, which may
// be done on another thread, once `parent` has listed on. What the second
// step answers is what FindFirstEntryIn would have answered.
int EnterSubdirectory(SearchEntry& parent, uint8_t attribute_mask, SearchEntry& search);
int FindFirstEntryInEntered(SearchEntry& search);

// Starts a search of every entry of the directory that `path` names below
// the directory that `root` lists (one name per element, outermost first),
// opened name by name from the root's descriptor: each must be a directory
// on the root's file system and mount, opened without following a link,
// and the last one must be `inode` (on the root's device: another
// machine's mount of the same file system has another device number, so
// only the inode tells the directory). The directory is not
// locked (whoever handed it over holds it). Like EnterSubdirectory, takes
// over the root's judging of ages and hands nothing yet. An empty `path`
// opens the root's directory once more (its inode checked as well).
// Returns 0, -EXDEV for a name that leads elsewhere, -EINVAL for a name
// that is empty, "." or "..", or holds "/", or -errno.
int EnterBelowRoot(const SearchEntry& root, const std::vector<std::string>& path, uint64_t inode,
                   uint8_t attribute_mask, SearchEntry& search);

// What a purge root is, to compare it with the one another process opened,
// perhaps on another machine: its file system's type (statfs) and inode.
// Not its device: every machine's mount of a shared file system (and every
// FUSE mount) has a device number of its own. Returns 0 with those set, or
// what OpenPurgeRoot answered for the directory that `mask` names.
int IdentifyPurgeRoot(const std::string& mask, uint64_t& file_system, uint64_t& inode);

// Another open file holds a lock on the subdirectory (see FindFirstEntryIn).
constexpr int kHeldByOther = -100202;

// Delivers the next entry that matches the search's pattern and attribute
// mask. Returns 0 with the entry filled, kEntryNotRead when the entry
// `name` is listed but could not be looked at (`entry_error` says why; the
// listing goes on with the next call), -ENOENT once no entry is left, or
// -errno when the listing itself failed (what it did not show is left
// alone). An entry that is a mount point is looked at without asking the
// file system mounted there. Before each chunk of the listing, the
// directory's name in the directory that holds it must still lead to the
// directory listed; once it does not (it was moved or exchanged), the
// listing ends.
int FindNextEntry(SearchEntry& search);

// An entry listed but not looked at (see FindNextEntry).
constexpr int kEntryNotRead = -100201;

// The search holds where the names that SplitChunk took begin: they are
// next, unless SkipHeldNames passes over them.
constexpr int kChunkEnded = -100203;

// The entries left in the chunk of `search`'s listing at hand, up to where
// it holds.
size_t EntriesLeftInChunk(const SearchEntry& search);

// Names the entries left in the chunk of `search`'s listing at hand after
// the first `keep` of them (those that its pattern matches) in `names`,
// for another process to list (ListNamesOnly) while this one lists the
// first `keep`, when at least `least` are named: FindNextEntry then
// answers kChunkEnded once before them, where the caller either lists
// them on or passes over them with SkipHeldNames. Returns false with
// nothing changed otherwise. Looks made ahead are given up. Throws
// std::bad_alloc with nothing changed.
bool SplitChunk(SearchEntry& search, size_t keep, size_t least, std::vector<std::string>& names);

// Passes over the names that SplitChunk took, once FindNextEntry held
// before them: another process lists them.
void SkipHeldNames(SearchEntry& search);

// The listing of `search`, entered and not yet listed, is `names` alone
// (those that a listing can hold: no path, no "." or ".."): it ends with
// them, without reading the directory, and its directory's
// times are not put back when it is closed, for whoever lists the rest of
// it does that. Throws std::bad_alloc with nothing changed.
void ListNamesOnly(SearchEntry& search, const std::vector<std::string>& names);

// The directory that `search` lists is watched for others' changes from
// now on, as from the pass's first change in it: before another process
// changes it for the pass (see NoteChangesMadeElsewhere).
void WatchChangesFromNow(SearchEntry& search);

// Another process made `changes` changes in the directory that `search`
// lists for the pass (the names of a SplitChunk that it listed): they
// count as the pass's own, so its times are put back as if this one had
// made them. Any thread may call it while the search is open.
void NoteChangesMadeElsewhere(SearchEntry& search, uint64_t changes);

// The looks that FindNextEntry prepared ahead of `search`'s listing, once:
// nullptr when there are none, or they were handed out already.
std::shared_ptr<ChunkLooks> TakeLooksToShare(SearchEntry& search);

// Takes the next entry of `looks` that no one has taken and looks at it.
// False once none is left, or the looks were given up. Any thread may call
// it while the search that made them is open (CloseSearch waits for looks
// under way).
bool LookAhead(ChunkLooks& looks);

// Gives up the looks made ahead of `search`'s listing, once those under
// way are done: a look is kept for the entry that the listing delivers
// next, not across a descent into a subdirectory, after which it could be
// out of date. The listing goes on, and may prepare looks anew.
void StopLookingAhead(SearchEntry& search);

// Releases the search; a directory in which the pass deleted and that still
// stands gets its access and modification times back, unless someone else
// changed it meanwhile (created, deleted or renamed in it, or set its
// times): that change is theirs to keep. Safe to call on a search that
// never started.
void CloseSearch(SearchEntry& search);

// Deletes the entry that `search` delivered last, whatever it is but a
// directory (unlinkat: a file, a symbolic link as a link, a FIFO, a socket,
// a device node); what may be deleted is the caller's to judge. A mount
// point is refused (-EBUSY) without asking its file system. Returns 0 when
// the entry was deleted, else what the system answered (-errno).
int DosDelete(SearchEntry& search);

// What DosDelete would answer for the entry that `search` delivered last,
// short of deleting it: every check that the kernel makes before a
// deletion (permissions, sticky directory, immutable and append-only
// entries, read-only file system, mount points). Returns 0 or -errno.
int CheckDelete(const SearchEntry& search);

// Removes the empty subdirectory that `contents` (started by
// FindFirstEntryIn) lists or was to list, from the directory that holds it,
// when it is still the directory that was listed and lies on the root's file
// system. On success `contents` no longer puts any times back. Returns 0
// when removed.
int DosDeleteDir(SearchEntry& contents);

// What DosDeleteDir would answer for `contents`, short of removing it and of
// looking inside: its own checks and those the kernel makes before it
// looks whether the directory is empty. Returns 0 or -errno.
int CheckDeleteDir(const SearchEntry& contents);

// A subdirectory was removed from the directory that `parent` lists: its
// times are put back when its search is closed (see CloseSearch). Call it
// only from the thread that lists `parent` (or once nothing lists it any
// more).
void NoteSubdirectoryRemoved(SearchEntry& parent);

// True when the entry that `search` delivered last lies on another mount
// than the search's root: it is a mount point, whose file system the pass
// never asks anything.
bool IsMountPoint(const SearchEntry& search);

// The Unix sockets that programs have bound to files, as the kernel's socket
// diagnostics list them: by the file's device and inode, however its path
// was spelled when it was bound.
struct BoundSocketFiles {
  // Every socket bound in the system is listed: the diagnostics could be
  // read, in the network namespace of process 1 (in one of its own, as a
  // service with PrivateNetwork= has, the system's sockets are not in sight).
  bool complete = false;
  std::vector<uint64_t> keys;  // sorted; see ListsSocketFile
};

// Reads the sockets bound now into `files`, adding them to those it lists
// from an earlier reading when that was complete: a reading that sockets
// being opened and closed meanwhile tore apart can leave out one that stays
// bound all along, which would not be left out twice. Where they cannot be
// read, `files` ends up empty and not complete.
void ReadBoundSockets(BoundSocketFiles& files);

// Whether `files` lists the socket file (`device`, `inode`). The
// diagnostics give an inode's low 32 bits only: an inode that matches in
// those counts as listed.
bool ListsSocketFile(const BoundSocketFiles& files, dev_t device, ino_t inode);

// When the system booted, in seconds since the epoch; taken once, so that a
// clock set later does not move it.
int64_t BootTimeSeconds();

// The directory that a search on `mask` lists: the text before its last "/"
// ("/" when that is the first character), or "." when it holds no "/".
std::string MaskDirectory(const std::string& mask);
