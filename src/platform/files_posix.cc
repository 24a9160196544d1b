#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/files.h"

namespace {

// getdents64 fills the scratch buffer; each search keeps only the bytes of
// the chunk it was handed. A chain of thousands of nearly empty directories
// then costs a few hundred bytes per level instead of a whole buffer each,
// and no level ever holds more than this of its listing, however large its
// directory: memory grows with the depth of a tree, not with depth times
// directory size. A search that waits while a subdirectory is listed keeps
// only what it has not delivered yet, once it has delivered this much.
constexpr size_t kScratchSize = 4 * 1024;
constexpr int kKeptUnreadFrom = 1024;

// Layout of a record written by getdents64 (struct linux_dirent64).
constexpr size_t kRecordLengthOffset = 16;
constexpr size_t kRecordNameOffset = 19;

// The mount of a directory could not be told (no statx): only the device is
// compared then.
constexpr uint64_t kUnknownMount = ~uint64_t{0};

constexpr uint32_t kEarliestStamp = (0u << 25) | (1u << 21) | (1u << 16);
constexpr uint32_t kLatestStamp =
    (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uint64_t mount_id = kUnknownMount;
  struct timespec access_time = {};
  struct timespec modify_time = {};
  struct timespec change_time = {};
};

// statx where the kernel has it, because a bind mount shares its device
// number with its source and only the mount id tells them apart.
bool IdentifyAt(int dir_fd, const char* name, int flags, Identity& id) {
  struct statx sx;
  if (statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
    id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    id.mode = sx.stx_mode;
    id.mount_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : kUnknownMount;
    id.access_time = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
    id.modify_time = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    id.change_time = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st;
  if (fstatat(dir_fd, name, &st, flags) != 0) return false;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.mode = st.st_mode;
  id.mount_id = kUnknownMount;
  id.access_time = st.st_atim;
  id.modify_time = st.st_mtim;
  id.change_time = st.st_ctim;
  return true;
}

bool SameMount(uint64_t a, uint64_t b) {
  return a == kUnknownMount || b == kUnknownMount || a == b;
}

// The socket diagnostics give the device as the kernel holds it (major <<
// 20 | minor) and the inode's low 32 bits.
uint64_t SocketFileKey(uint64_t kernel_device, uint64_t inode) {
  return (kernel_device << 32) | (inode & 0xffffffffu);
}

uint64_t SocketFileKeyOf(dev_t device, ino_t inode) {
  return SocketFileKey((static_cast<uint64_t>(major(device)) << 20) | minor(device), inode);
}

// The diagnostics list the sockets of the process's own network namespace
// only. In a namespace of its own (a service with PrivateNetwork=, unshare
// -n) the sockets that the system's programs have bound are not among them.
// /proc/1/ns/net is out of reach without CAP_SYS_PTRACE, but every
// namespace has its own entry for its Unix sockets in /proc, which anyone
// may look at: the two are the same exactly when the namespaces are. False
// when that cannot be told.
bool InSystemNetworkNamespace() {
  struct stat own, system;
  if (stat("/proc/self/net/unix", &own) != 0 || stat("/proc/1/net/unix", &system) != 0) {
    return false;
  }
  return own.st_dev == system.st_dev && own.st_ino == system.st_ino;
}

// Reads every Unix socket bound to a file through NETLINK_SOCK_DIAG and
// adds its key to `files` (unsorted). Returns 0, or -errno; -EAGAIN when
// the kernel marked the dump as interrupted by changes.
int DumpBoundSockets(std::vector<uint64_t>& files) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -errno;
  struct {
    struct nlmsghdr header;
    struct unix_diag_req request;
  } message = {};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_show = UDIAG_SHOW_VFS;
  if (send(fd, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message)) {
    int error = errno;
    close(fd);
    return -error;
  }
  constexpr size_t kReceiveSize = 32 * 1024;
  std::unique_ptr<char[]> buffer(new char[kReceiveSize]);
  int result = 1;
  bool interrupted = false;
  while (result == 1) {
    ssize_t count = recv(fd, buffer.get(), kReceiveSize, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      result = -errno;
      break;
    }
    if (count == 0) {
      result = -EIO;
      break;
    }
    int left = static_cast<int>(count);
    for (auto* header = reinterpret_cast<struct nlmsghdr*>(buffer.get()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (header->nlmsg_type == NLMSG_DONE) {
        result = 0;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<struct nlmsgerr*>(NLMSG_DATA(header));
        result = error->error < 0 ? error->error : -EIO;
        break;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto* socket_message = static_cast<struct unix_diag_msg*>(NLMSG_DATA(header));
      int attributes_length =
          static_cast<int>(header->nlmsg_len) - NLMSG_LENGTH(sizeof *socket_message);
      for (auto* attribute = reinterpret_cast<struct rtattr*>(socket_message + 1);
           RTA_OK(attribute, attributes_length);
           attribute = RTA_NEXT(attribute, attributes_length)) {
        if (attribute->rta_type != UNIX_DIAG_VFS ||
            RTA_PAYLOAD(attribute) < sizeof(struct unix_diag_vfs)) {
          continue;
        }
        struct unix_diag_vfs vfs;
        memcpy(&vfs, RTA_DATA(attribute), sizeof vfs);
        files.push_back(SocketFileKey(vfs.udiag_vfs_dev, vfs.udiag_vfs_ino));
      }
    }
  }
  close(fd);
  if (result == 0 && interrupted) return -EAGAIN;
  return result;
}

// Every level of a deep tree holds one descriptor; the soft limit is often
// far below what the system allows.
void RaiseDescriptorLimitOnce() {
  static const bool raised = [] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }();
  (void)raised;
}

// Root may lack a capability, in a service whose bounding set leaves it out.
bool HasCapability(int capability) {
  struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Opens a directory to list it. Listing a directory sets its access time;
// a pass (and a dry run above all) should leave directories it only looked
// at as they were, but only the owner (or a process with CAP_FOWNER) may ask
// for that, so anyone else gets a plain open.
int OpenDirectoryAt(int dir_fd, const char* name, int flags) {
  int fd = openat(dir_fd, name, flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return openat(dir_fd, name, flags);
}

// Opens a directory to list it and tells what was opened. Returns the
// descriptor, or -errno.
int OpenDirectory(int dir_fd, const char* name, int flags, Identity& id) {
  int fd = OpenDirectoryAt(dir_fd, name, flags);
  if (fd < 0) return -errno;
  if (!IdentifyAt(fd, "", AT_EMPTY_PATH, id)) {
    int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

// What unlinkat would answer for the entry `name` in `dir_fd`, short of
// deleting it: the checks the kernel makes before any deletion.
// Returns 0 or -errno.
int SimulatedUnlinkError(int dir_fd, const char* name) {
  struct statx dir;
  struct statx entry;
  if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &dir) != 0) return -errno;
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &entry) != 0) return -errno;
  // Write and search permission on the directory; this also answers for a
  // read-only file system (EROFS) and an immutable directory (EPERM).
  if (faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return -errno;
  uid_t user = geteuid();
  if ((dir.stx_mode & S_ISVTX) && entry.stx_uid != user && dir.stx_uid != user &&
      !HasCapability(CAP_FOWNER)) {
    return -EPERM;
  }
  constexpr uint64_t kUntouchable = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if ((dir.stx_attributes & STATX_ATTR_APPEND) || (entry.stx_attributes & kUntouchable)) {
    return -EPERM;
  }
  if (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) return -EBUSY;
  return 0;
}

// Length of the character at `pos`: a whole UTF-8 sequence where one starts
// there, otherwise a single byte.
size_t CharacterLength(std::string_view text, size_t pos) {
  size_t length = 1;
  if (static_cast<unsigned char>(text[pos]) >= 0xC0) {
    while (length < 4 && pos + length < text.size() &&
           (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80) {
      ++length;
    }
  }
  return length;
}

// "*.*" and "*" match every name, dot or not; otherwise "*" matches any run
// of characters, "?" one character, and every other character itself.
// Backtracks to the last "*" only, so the cost stays linear in practice.
bool MatchesPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*" || pattern == "*") return true;
  size_t p = 0;
  size_t n = 0;
  size_t star = std::string_view::npos;
  size_t star_name = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharacterLength(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star;
      star_name += CharacterLength(name, star_name);
      n = star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsDotOrDotDot(const char* name) { return !strcmp(name, ".") || !strcmp(name, ".."); }

// An entry that the listing passes over stays where it is, and so does its
// directory.
void NotePassedOver(SearchEntry& search, const char* name) {
  if (!IsDotOrDotDot(name)) search.skipped = true;
}

uint8_t AttributeOf(const char* name, mode_t mode) {
  uint8_t attribute = 0;
  if (S_ISDIR(mode)) attribute |= kAttrDirectory;
  if (!(mode & S_IWUSR)) attribute |= kAttrReadOnly;
  if (name[0] == '.' && !IsDotOrDotDot(name)) attribute |= kAttrHidden;
  if (S_ISSOCK(mode) || S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
    attribute |= kAttrSystem;
  }
  return attribute;
}

// Reads the next chunk of the listing. Returns the byte count, 0 at the end,
// or -errno.
long ReadListing(SearchEntry& search) {
  alignas(8) char scratch[kScratchSize];
  long count = syscall(SYS_getdents64, search.dir_fd, scratch, kScratchSize);
  search.buffer.reset();
  search.buffer_used = 0;
  search.buffer_pos = 0;
  if (count <= 0) return count < 0 ? -errno : 0;
  search.buffer.reset(new char[count]);
  memcpy(search.buffer.get(), scratch, count);
  search.buffer_used = static_cast<int>(count);
  return count;
}

void StartListing(SearchEntry& search, int fd, std::string pattern, uint8_t attribute_mask,
                  const Identity& dir) {
  search.dir_fd = fd;
  search.dir_device = dir.device;
  search.dir_inode = dir.inode;
  search.pattern = std::move(pattern);
  search.attribute_mask = attribute_mask;
  search.buffer.reset();
  search.buffer_used = 0;
  search.buffer_pos = 0;
  search.dir_times[0] = dir.access_time.tv_sec;
  search.dir_times[1] = dir.access_time.tv_nsec;
  search.dir_times[2] = dir.modify_time.tv_sec;
  search.dir_times[3] = dir.modify_time.tv_nsec;
  search.contents_changed = false;
  search.changes.reset(new DirectoryChanges);
  search.changes->change_time[0] = dir.change_time.tv_sec;
  search.changes->change_time[1] = dir.change_time.tv_nsec;
  search.skipped = false;
  search.hold_at = -1;
  search.names_only = false;
  search.changes_made = 0;
  search.chunks_read = 0;
}

// One inotify instance watches the directories that the pass changes, from
// its first change in each until the directory is closed: a touch of the
// directory (IN_ATTRIB without a name), or an entry created in it or renamed
// into or out of it, is someone else's, for the pass itself only deletes.
// IN_ATTRIB with a name is about an entry inside (the pass's own times put
// back on a subdirectory among them) and moves nothing of the directory's.
// Deletions are counted: more than the pass made were not all its own.
// Created at the pass's first watch and closed with the pass (its root's
// search): one descriptor, among those that DirectoryDescriptorBudget keeps
// free.
struct DirectoryWatcher {
  std::mutex mutex;
  int fd = -1;
  bool unusable = false;  // no instance could be had, or /proc is not procfs
  std::unordered_map<int, DirectoryChanges*> watched;  // by watch descriptor
  // The pass's own deletions in watched directories since the events were
  // last read: each queues one, and the queue holds only so many.
  std::atomic<uint64_t> unread{0};
};
DirectoryWatcher watcher;

constexpr uint32_t kWatchedEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE;
// Read well before the kernel's default limit of 16384 queued events.
constexpr uint64_t kReadEventsAfter = 4096;

// Reads the events waiting and marks the directories they show changed by
// someone else. Once events were lost (IN_Q_OVERFLOW) or cannot be read,
// every directory watched may have been changed. Called with the lock held.
void ReadWatchEvents() {
  watcher.unread = 0;
  alignas(struct inotify_event) char events[16 * 1024];
  for (;;) {
    ssize_t count = read(watcher.fd, events, sizeof events);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0 || errno != EAGAIN) {
        for (auto& watched : watcher.watched) watched.second->watch_saw_change = true;
      }
      return;
    }
    for (ssize_t at = 0; at < count;) {
      struct inotify_event event;
      memcpy(&event, events + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        for (auto& watched : watcher.watched) watched.second->watch_saw_change = true;
        continue;
      }
      auto found = watcher.watched.find(event.wd);
      if (found == watcher.watched.end()) continue;  // a watch removed already
      DirectoryChanges* changes = found->second;
      if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM)) ||
          ((event.mask & IN_ATTRIB) && event.len == 0)) {
        changes->watch_saw_change = true;
      }
      if (event.mask & IN_DELETE) ++changes->deletions_seen;
      if (event.mask & IN_IGNORED) {
        // The kernel dropped the watch (the directory was removed, or its
        // file system unmounted): what came after is not known.
        changes->watch_saw_change = true;
        changes->watch = -1;
        watcher.watched.erase(found);
      }
    }
    // Room was left for another event: none was waiting.
    if (static_cast<size_t>(count) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof events) {
      return;
    }
  }
}

// Keeps the change time that the pass's change just made in `dir_fd`
// left, unless someone else changed the directory already. Called with its
// lock held.
void NoteChangeTime(DirectoryChanges* changes, int dir_fd) {
  if (changes->foreign) return;
  struct stat st;
  if (fstat(dir_fd, &st) == 0) {
    changes->change_time[0] = st.st_ctim.tv_sec;
    changes->change_time[1] = st.st_ctim.tv_nsec;
  } else {
    changes->foreign = true;
  }
}

// Starts watching the directory `dir_fd` before the pass's first change in
// it. inotify takes a path only: /proc/self/fd/N leads to the open
// directory itself, whatever has become of its name (so it is followed, not
// taken with IN_DONT_FOLLOW), and IN_MASK_CREATE refuses a directory that
// is watched already, whose events would be shared. Then a change made
// between the opening and the watch shows in the change time. Without a
// watch (no /proc, no instance, the user's watches used up) the change time
// is compared around each change.
bool WatchDirectory(DirectoryChanges* changes, int dir_fd) {
  {
    std::lock_guard<std::mutex> lock(watcher.mutex);
    if (watcher.fd < 0 && !watcher.unusable) {
      struct statfs fs;
      if (statfs("/proc/self/fd", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        watcher.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      }
      watcher.unusable = watcher.fd < 0;
    }
    if (watcher.fd < 0) return false;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", dir_fd);
    int watch = inotify_add_watch(watcher.fd, path, kWatchedEvents | IN_ONLYDIR | IN_MASK_CREATE);
    if (watch < 0) return false;
    changes->watch = watch;
    changes->watch_saw_change = false;
    changes->deletions_seen = 0;
    changes->own_deletions = 0;
    watcher.watched[watch] = changes;
  }
  struct stat st;
  if (fstat(dir_fd, &st) != 0 || st.st_ctim.tv_sec != changes->change_time[0] ||
      st.st_ctim.tv_nsec != changes->change_time[1]) {
    changes->foreign = true;
  }
  return true;
}

// Ends the watch on a directory, if it has one. Returns false when its
// events showed a change of someone else's (read only when `decide`).
bool EndWatch(DirectoryChanges* changes, bool decide) {
  std::lock_guard<std::mutex> lock(watcher.mutex);
  if (decide && changes->watch >= 0) ReadWatchEvents();
  bool saw_change = changes->watch_saw_change || changes->deletions_seen > changes->own_deletions;
  if (changes->watch >= 0) {
    watcher.watched.erase(changes->watch);
    inotify_rm_watch(watcher.fd, changes->watch);
    changes->watch = -1;
  }
  return !saw_change;
}

// Once the pass is over and nothing is watched, the instance is closed: a
// resident program holds no descriptor between passes.
void CloseIdleWatcher() {
  std::lock_guard<std::mutex> lock(watcher.mutex);
  if (!watcher.watched.empty()) return;
  if (watcher.fd >= 0) close(watcher.fd);
  watcher.fd = -1;
  watcher.unusable = false;
  watcher.unread = 0;
}

// Makes a change of the pass's own in the directory `dir_fd` (`change`
// answers 0 or -errno). The directory is watched from the first change on,
// which shows every change made by this kernel. On a file system whose
// every change is made by this kernel, that is all. Elsewhere (network,
// FUSE: changes made from another machine, or by the file system's own
// server, show in no watch) the pass's changes in one directory, from
// whichever thread, are made one at a time, and the change time is read
// once they are done: before the listing reads its next chunk (see
// ReadOwnChangeTime), so that the change time after the last of them is
// known to be the pass's, and CloseSearch compares it with the
// directory's. A change made from elsewhere between the pass's changes, or
// between the last of them and the next chunk of the listing, is taken for
// the pass's own then (its times are put back over it): the price of one
// request per chunk instead of two per change. A watch that cannot be had
// costs both, read before and after each change.
template <typename Change>
int ChangeDirectory(DirectoryChanges* changes, int dir_fd, bool local, Change change) {
  if (changes == nullptr) return change();
  std::unique_lock<std::mutex> lock(changes->mutex);
  if (!changes->first_change_made) {
    changes->first_change_made = true;
    changes->watched = WatchDirectory(changes, dir_fd);
  }
  if (changes->watched) {
    // The watch sees every other change made here: the pass's own need no
    // order where nobody else changes anything.
    if (local) lock.unlock();
    int result = change();
    if (result == 0) {
      ++changes->made;
      ++changes->own_deletions;
      if (++watcher.unread >= kReadEventsAfter) {
        std::lock_guard<std::mutex> watch_lock(watcher.mutex);
        if (watcher.unread >= kReadEventsAfter) ReadWatchEvents();
      }
      if (!local) changes->change_time_unread = true;
    }
    return result;
  }
  struct stat st;
  if (!changes->foreign &&
      (fstat(dir_fd, &st) != 0 || st.st_ctim.tv_sec != changes->change_time[0] ||
       st.st_ctim.tv_nsec != changes->change_time[1])) {
    changes->foreign = true;
  }
  int result = change();
  if (result == 0) {
    ++changes->made;
    NoteChangeTime(changes, dir_fd);
  }
  return result;
}

// Reads the change time that the pass's changes in the listed directory
// left, if they left one that was not read yet (see ChangeDirectory).
void ReadOwnChangeTime(SearchEntry& search) {
  DirectoryChanges* changes = search.changes.get();
  if (changes == nullptr) return;
  std::lock_guard<std::mutex> lock(changes->mutex);
  if (!changes->change_time_unread) return;
  changes->change_time_unread = false;
  NoteChangeTime(changes, search.dir_fd);
}

// File systems whose inodes are all in memory: a look at an entry that does
// not sync (AT_STATX_DONT_SYNC) gives what a synced one would.
bool IsLocalFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case TMPFS_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Whether every time of the entry that the search's caller judges by lies
// at or after its young_from. A time that the kernel cannot give counts as
// old.
bool LooksYoung(const LookContext& search, const struct statx& sx) {
  unsigned judged = search.judged_times;
  if (S_ISDIR(sx.stx_mode)) judged >>= 3;
  judged &= kTimeAccess | kTimeChange | kTimeModify;
  if (judged == 0) return false;
  auto young = [&search](bool given, const struct statx_timestamp& time) {
    return given && time.tv_sec >= search.young_from;
  };
  if ((judged & kTimeAccess) && !young(sx.stx_mask & STATX_ATIME, sx.stx_atime)) return false;
  if ((judged & kTimeChange) && !young(sx.stx_mask & STATX_CTIME, sx.stx_ctime)) return false;
  if ((judged & kTimeModify) && !young(sx.stx_mask & STATX_MTIME, sx.stx_mtime)) return false;
  return true;
}

// Looks at the entry `name` of the listed directory without following a
// link. A mount point below the root is told by its mount id before its
// file system is asked anything: a look that does not sync takes what the
// kernel holds of it, so a file system that does not answer (a hung FUSE
// daemon, an unreachable server) holds up nothing. Entries on the root's
// own mount are looked at once more, synced, unless its file system gives
// the same either way, or the first look shows the entry young (see
// SearchEntry::young_from): that costs a request per entry on a network or
// FUSE file system, and defeats its attribute cache. Returns 0 or -errno.
int LookAtEntry(const LookContext& search, const char* name, struct statx& sx) {
  constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_MNT_ID;
  // Like lstat, it never triggers an automount.
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
  if (statx(search.dir_fd, name, kFlags | AT_STATX_DONT_SYNC, kWanted, &sx) != 0) return -errno;
  uint64_t mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : kUnknownMount;
  if (search.root_local || !SameMount(mount, search.root_mount_id)) return 0;
  if (LooksYoung(search, sx)) return 0;
  if (statx(search.dir_fd, name, kFlags, kWanted, &sx) != 0) return -errno;
  return 0;
}

LookContext ContextOf(const SearchEntry& search) {
  LookContext context;
  context.dir_fd = search.dir_fd;
  context.root_local = search.root_local;
  context.root_mount_id = search.root_mount_id;
  context.young_from = search.young_from;
  context.judged_times = search.judged_times;
  return context;
}

void LookAt(const LookContext& context, const char* name, LookedEntry& looked) {
  struct statx sx;
  looked.result = LookAtEntry(context, name, sx);
  if (looked.result != 0) return;
  looked.mode = sx.stx_mode;
  looked.owner = sx.stx_uid;
  looked.size = sx.stx_size;
  looked.inode = sx.stx_ino;
  looked.device_major = sx.stx_dev_major;
  looked.device_minor = sx.stx_dev_minor;
  looked.mount_id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : kUnknownMount;
  looked.access_seconds = sx.stx_atime.tv_sec;
  looked.change_seconds = sx.stx_ctime.tv_sec;
  looked.modify_seconds = sx.stx_mtime.tv_sec;
}

int64_t CoarseMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// A look made ahead is taken as the entry's only while it is this fresh:
// the listing, and so the deletion, follows its looks closely, unless it
// was held up meanwhile (its output waited, the process was stopped).
constexpr int64_t kFreshLookMs = 1000;
// Looks are made ahead only for a chunk with at least this many entries
// left.
constexpr size_t kLooksAheadFrom = 8;

// Prepares the looks of the records left in the search's chunk, when there
// are enough of them.
void PrepareLooks(SearchEntry& search) {
  int end = search.hold_at >= 0 ? search.hold_at : search.buffer_used;
  size_t count = 0;
  for (int at = search.buffer_pos; at < end;) {
    uint16_t record_length;
    memcpy(&record_length, search.buffer.get() + at + kRecordLengthOffset, sizeof record_length);
    at += record_length;
    ++count;
  }
  if (count < kLooksAheadFrom) {
    search.looks_declined = true;
    return;
  }
  auto looks = std::make_shared<ChunkLooks>();
  looks->context = ContextOf(search);
  looks->pattern = search.pattern;
  int left = end - search.buffer_pos;
  looks->records.reset(new char[left]);
  memcpy(looks->records.get(), search.buffer.get() + search.buffer_pos, left);
  looks->names.reserve(count);
  for (int at = 0; at < left;) {
    uint16_t record_length;
    memcpy(&record_length, looks->records.get() + at + kRecordLengthOffset, sizeof record_length);
    looks->names.push_back(static_cast<uint32_t>(at + kRecordNameOffset));
    at += record_length;
  }
  looks->looks.reset(new EntryLook[count]);
  search.looks = std::move(looks);
  search.look_slot = 0;
  search.looks_to_share = true;
}

// The look at the entry `name`, the record `slot` of the search's looks:
// made ahead by another thread (waited for while it is under way), or by
// this one when no one took it or it is no longer fresh.
void TakeLook(SearchEntry& search, size_t slot, const char* name, LookedEntry& looked) {
  ChunkLooks& looks = *search.looks;
  // Entries that the listing passed over without a look may be left
  // untaken before it.
  size_t free = looks.next_free.load();
  while (free <= slot) {
    if (looks.next_free.compare_exchange_weak(free, slot + 1)) {
      LookAt(looks.context, name, looked);
      return;
    }
  }
  EntryLook& look = looks.looks[slot];
  while (look.done.load(std::memory_order_acquire) == 0) look.done.wait(0);
  if (CoarseMilliseconds() - look.taken_at_ms > kFreshLookMs) {
    LookAt(looks.context, name, looked);
    return;
  }
  looked = look.looked;
}

// True while the listed directory's name in the directory that holds it
// still leads to it (or when that place is not known).
bool StillInPlace(const SearchEntry& search) {
  if (search.place_fd < 0) return true;
  struct stat st;
  if (fstatat(search.place_fd, search.place_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return st.st_dev == search.dir_device && st.st_ino == search.dir_inode;
}

// The checks of DosDeleteDir before it asks the kernel: `contents` still
// names the directory listed, on the root's file system. Returns 0 or
// -errno.
int CheckDirectoryToRemove(const SearchEntry& contents) {
  if (contents.place_fd < 0 || contents.place_name.empty() ||
      IsDotOrDotDot(contents.place_name.c_str())) {
    return -EINVAL;
  }
  Identity dir;
  if (!IdentifyAt(contents.place_fd, contents.place_name.c_str(), AT_SYMLINK_NOFOLLOW, dir)) {
    return -errno;
  }
  if (!S_ISDIR(dir.mode) || dir.device != contents.dir_device || dir.inode != contents.dir_inode ||
      dir.device != contents.root_device || !SameMount(dir.mount_id, contents.root_mount_id)) {
    return -EXDEV;
  }
  return 0;
}

// A search below `from` keeps its root's file system and mount, and its
// way of judging and looking at entries.
void TakeOverRoot(const SearchEntry& from, SearchEntry& search) {
  search.root_device = from.root_device;
  search.root_mount_id = from.root_mount_id;
  search.root_local = from.root_local;
  search.young_from = from.young_from;
  search.judged_times = from.judged_times;
  search.look_ahead = from.look_ahead;
}

// An entry not looked at leaves the search open: the listing goes on.
int DeliverFirst(SearchEntry& search) {
  int result = FindNextEntry(search);
  if (result != 0 && result != kEntryNotRead) CloseSearch(search);
  return result;
}

}  // namespace

unsigned DirectoryDescriptorBudget() {
  RaiseDescriptorLimitOnce();
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
  // The descriptors open now (standard streams, the purge root and the
  // directory that holds it) and a few for the program's other work.
  constexpr rlim_t kKeptFree = 16;
  rlim_t open_now = 0;
  for (int fd = 0; fd < static_cast<int>(limit.rlim_cur) && fd < 256; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) ++open_now;
  }
  if (limit.rlim_cur <= open_now + kKeptFree) return 1;
  rlim_t left = limit.rlim_cur - open_now - kKeptFree;
  return left > (1u << 20) ? 1u << 20 : static_cast<unsigned>(left);
}

uint32_t PackStamp(int64_t seconds_since_epoch) {
  time_t seconds = static_cast<time_t>(seconds_since_epoch);
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) {
    return seconds_since_epoch < 0 ? kEarliestStamp : kLatestStamp;
  }
  if (local.tm_year < 1980 - 1900) return kEarliestStamp;
  if (local.tm_year > 2107 - 1900) return kLatestStamp;
  // A leap second (60) would make a two-second count of 30, which no stamp holds.
  uint32_t two_seconds = static_cast<uint32_t>(local.tm_sec < 59 ? local.tm_sec : 59) / 2;
  return (static_cast<uint32_t>(local.tm_year - 80) << 25) |
         (static_cast<uint32_t>(local.tm_mon + 1) << 21) |
         (static_cast<uint32_t>(local.tm_mday) << 16) |
         (static_cast<uint32_t>(local.tm_hour) << 11) | (static_cast<uint32_t>(local.tm_min) << 5) |
         two_seconds;
}

int StartSearch(const std::string& mask, uint8_t attribute_mask, SearchEntry& search) {
  RaiseDescriptorLimitOnce();
  std::string pattern = mask.substr(mask.rfind('/') + 1);  // the whole mask when it holds no "/"
  PurgeRoot root;
  int result = OpenPurgeRoot(MaskDirectory(mask), root);
  if (result != 0) return result;
  Identity dir;
  if (!IdentifyAt(root.fd, "", AT_EMPTY_PATH, dir)) {
    result = -errno;
    close(root.fd);
    if (root.parent_fd >= 0) close(root.parent_fd);
    return result;
  }
  StartListing(search, root.fd, std::move(pattern), attribute_mask, dir);
  search.place_fd = root.parent_fd;
  search.place_owned = root.parent_fd >= 0;
  search.place_name = std::move(root.name);
  search.root_device = dir.device;
  search.root_mount_id = dir.mount_id;
  search.root_local = IsLocalFileSystem(search.dir_fd);
  search.place_changes = nullptr;
  return 0;
}

int FindFirstEntry(const std::string& mask, uint8_t attribute_mask, SearchEntry& search) {
  int result = StartSearch(mask, attribute_mask, search);
  if (result != 0) return result;
  return DeliverFirst(search);
}

// The part of the chunk that `search` has delivered is dropped.
void KeepUnreadOnly(SearchEntry& search) {
  if (search.buffer_pos < kKeptUnreadFrom) return;
  int left = search.buffer_used - search.buffer_pos;
  std::unique_ptr<char[]> kept;
  if (left > 0) {
    kept.reset(new char[left]);
    memcpy(kept.get(), search.buffer.get() + search.buffer_pos, left);
  }
  search.buffer = std::move(kept);
  search.buffer_used = left > 0 ? left : 0;
  if (search.hold_at >= 0) search.hold_at -= search.buffer_pos;
  search.buffer_pos = 0;
}

int FindFirstEntryIn(SearchEntry& parent, uint8_t attribute_mask, SearchEntry& search) {
  int entered = EnterSubdirectory(parent, attribute_mask, search);
  return entered != 0 ? entered : FindFirstEntryInEntered(search);
}

int FindFirstEntryInEntered(SearchEntry& search) { return DeliverFirst(search); }

int EnterSubdirectory(SearchEntry& parent, uint8_t attribute_mask, SearchEntry& search) {
  // Where the subdirectory stands, known also when it cannot be entered:
  // DosDeleteDir works from this.
  search.place_fd = parent.dir_fd;
  search.place_owned = false;
  search.place_name = parent.name;
  search.dir_device = parent.device;
  search.dir_inode = parent.inode;
  TakeOverRoot(parent, search);
  search.place_changes = parent.changes.get();
  KeepUnreadOnly(parent);
  // "." would list the parent again and ".." would climb out of the tree;
  // neither is ever a subdirectory to enter.
  if (parent.dir_fd < 0 || parent.name.empty() || IsDotOrDotDot(parent.name.c_str())) {
    search.place_fd = -1;
    return -EINVAL;
  }
  // A mount point is not opened: opening asks the file system mounted there.
  if (!SameMount(parent.mount_id, parent.root_mount_id)) return -EXDEV;
  Identity dir;
  int fd = OpenDirectory(parent.dir_fd, parent.name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, dir);
  if (fd < 0) return fd;
  if (dir.device != parent.device || dir.inode != parent.inode ||
      dir.device != parent.root_device || !SameMount(dir.mount_id, parent.root_mount_id)) {
    close(fd);
    return -EXDEV;
  }
  // Programs lock their directories in /tmp so that cleaners leave them
  // alone; the lock taken here keeps one from being taken while the pass
  // works inside, and goes with the descriptor.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    close(fd);
    return kHeldByOther;
  }
  StartListing(search, fd, "*", attribute_mask, dir);
  return 0;
}

int EnterBelowRoot(const SearchEntry& root, const std::vector<std::string>& path, uint64_t inode,
                   uint8_t attribute_mask, SearchEntry& search) {
  if (root.dir_fd < 0) return -EINVAL;
  if (path.empty()) {
    Identity dir;
    int fd = OpenDirectory(root.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC, dir);
    if (fd < 0) return fd;
    if (dir.device != root.dir_device || dir.inode != static_cast<ino_t>(inode)) {
      close(fd);
      return -EXDEV;
    }
    search.place_fd = -1;
    search.place_owned = false;
    search.place_name.clear();
    TakeOverRoot(root, search);
    search.place_changes = nullptr;
    StartListing(search, fd, "*", attribute_mask, dir);
    return 0;
  }
  for (const std::string& name : path) {
    if (name.empty() || IsDotOrDotDot(name.c_str()) || name.find('/') != std::string::npos) {
      return -EINVAL;
    }
  }
  int parent = -1;  // that holds the directory reached last, or -1 for the root's
  int current = root.dir_fd;
  Identity dir;
  int result = 0;
  for (const std::string& name : path) {
    int fd = OpenDirectory(current, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, dir);
    if (fd < 0) {
      result = fd;
      break;
    }
    if (parent >= 0) close(parent);
    parent = current == root.dir_fd ? -1 : current;
    current = fd;
    if (!S_ISDIR(dir.mode) || dir.device != root.root_device ||
        !SameMount(dir.mount_id, root.root_mount_id)) {
      result = -EXDEV;
      break;
    }
  }
  if (result == 0 && dir.inode != static_cast<ino_t>(inode)) {
    result = -EXDEV;
  }
  if (result != 0) {
    if (current != root.dir_fd) close(current);
    if (parent >= 0) close(parent);
    return result;
  }
  // The directory that holds it stays open with the search: before each
  // chunk of the listing, the name there must still lead to it.
  if (parent < 0) {
    parent = fcntl(root.dir_fd, F_DUPFD_CLOEXEC, 0);
    if (parent < 0) {
      result = -errno;
      close(current);
      return result;
    }
  }
  search.place_fd = parent;
  search.place_owned = true;
  search.place_name = path.back();
  TakeOverRoot(root, search);
  search.place_changes = nullptr;
  StartListing(search, current, "*", attribute_mask, dir);
  return 0;
}

int IdentifyPurgeRoot(const std::string& mask, uint64_t& file_system, uint64_t& inode) {
  PurgeRoot root;
  int result = OpenPurgeRoot(MaskDirectory(mask), root);
  if (result != 0) return result;
  struct statfs fs;
  struct stat st;
  if (fstatfs(root.fd, &fs) != 0 || fstat(root.fd, &st) != 0) {
    result = -errno;
  } else {
    file_system = static_cast<uint64_t>(fs.f_type);
    inode = st.st_ino;
  }
  close(root.fd);
  if (root.parent_fd >= 0) close(root.parent_fd);
  return result;
}

int FindNextEntry(SearchEntry& search) {
  if (search.dir_fd < 0) return -EBADF;
  for (;;) {
    if (search.hold_at >= 0 && search.buffer_pos >= search.hold_at) {
      StopLookingAhead(search);
      search.hold_at = -1;
      return kChunkEnded;
    }
    if (search.buffer_pos >= search.buffer_used) {
      // Every look of the chunk was taken by now.
      search.looks.reset();
      search.looks_to_share = false;
      search.looks_declined = false;
      if (search.names_only) return -ENOENT;
      ReadOwnChangeTime(search);
      long count = ReadListing(search);
      if (count < 0) {
        // Whatever the listing did not show is still in the directory.
        search.skipped = true;
        return static_cast<int>(count);
      }
      if (count == 0) return -ENOENT;
      ++search.chunks_read;
      if (!StillInPlace(search)) {
        // Moved away while it was being listed: whatever is left in it is
        // no longer below the root, and a path shown for it would be false.
        search.buffer.reset();
        search.buffer_used = 0;
        search.buffer_pos = 0;
        search.skipped = true;
        return -ENOENT;
      }
    }
    if (search.look_ahead && search.looks == nullptr && !search.looks_declined) {
      PrepareLooks(search);
    }
    const char* record = search.buffer.get() + search.buffer_pos;
    uint16_t record_length;
    memcpy(&record_length, record + kRecordLengthOffset, sizeof record_length);
    search.buffer_pos += record_length;
    size_t slot = search.look_slot++;
    const char* name = record + kRecordNameOffset;
    if (!MatchesPattern(search.pattern, name)) {
      NotePassedOver(search, name);
      continue;
    }
    LookedEntry looked;
    if (search.looks != nullptr) {
      TakeLook(search, slot, name, looked);
    } else {
      LookAt(ContextOf(search), name, looked);
    }
    // An entry that is gone by now is not delivered; one that cannot be
    // looked at is named, for nothing could be judged or done with it.
    if (looked.result != 0) {
      if (looked.result == -ENOENT) continue;
      NotePassedOver(search, name);
      search.name.assign(name);
      search.entry_error = looked.result;
      return kEntryNotRead;
    }
    uint8_t attribute = AttributeOf(name, looked.mode);
    uint8_t excluding = kAttrHidden | kAttrSystem | kAttrDirectory;
    if (attribute & excluding & ~search.attribute_mask) {
      NotePassedOver(search, name);
      continue;
    }
    search.attribute = attribute;
    search.stamp = PackStamp(looked.modify_seconds);
    search.size = looked.size;
    search.name.assign(name);
    search.device = makedev(looked.device_major, looked.device_minor);
    search.inode = looked.inode;
    search.mode = looked.mode;
    search.owner = looked.owner;
    search.access_seconds = looked.access_seconds;
    search.change_seconds = looked.change_seconds;
    search.modify_seconds = looked.modify_seconds;
    search.mount_id = looked.mount_id;
    search.entry_error = 0;
    return 0;
  }
}

size_t EntriesLeftInChunk(const SearchEntry& search) {
  int end = search.hold_at >= 0 ? search.hold_at : search.buffer_used;
  size_t count = 0;
  for (int at = search.buffer_pos; at < end; ++count) {
    uint16_t record_length;
    memcpy(&record_length, search.buffer.get() + at + kRecordLengthOffset, sizeof record_length);
    at += record_length;
  }
  return count;
}

bool SplitChunk(SearchEntry& search, size_t keep, size_t least, std::vector<std::string>& names) {
  if (search.dir_fd < 0 || search.hold_at >= 0 || least == 0) return false;
  std::vector<int> starts;
  for (int at = search.buffer_pos; at < search.buffer_used;) {
    starts.push_back(at);
    uint16_t record_length;
    memcpy(&record_length, search.buffer.get() + at + kRecordLengthOffset, sizeof record_length);
    at += record_length;
  }
  if (keep >= starts.size() || starts.size() - keep < least) return false;
  std::vector<std::string> taken;
  taken.reserve(starts.size() - keep);
  for (size_t i = keep; i < starts.size(); ++i) {
    const char* name = search.buffer.get() + starts[i] + kRecordNameOffset;
    if (!IsDotOrDotDot(name) && MatchesPattern(search.pattern, name)) taken.emplace_back(name);
  }
  if (taken.size() < least) return false;
  // Looks made ahead for the names taken would be made in vain.
  StopLookingAhead(search);
  search.hold_at = starts[keep];
  names = std::move(taken);
  return true;
}

void SkipHeldNames(SearchEntry& search) {
  for (int at = search.buffer_pos; at < search.buffer_used;) {
    const char* record = search.buffer.get() + at;
    uint16_t record_length;
    memcpy(&record_length, record + kRecordLengthOffset, sizeof record_length);
    // Those of the pattern went with the names; the others are passed over.
    if (!MatchesPattern(search.pattern, record + kRecordNameOffset)) {
      NotePassedOver(search, record + kRecordNameOffset);
    }
    at += record_length;
  }
  search.buffer_pos = search.buffer_used;
}

void ListNamesOnly(SearchEntry& search, const std::vector<std::string>& names) {
  // Only what a listing can hold: one name, no path.
  auto listable = [](const std::string& name) {
    return !name.empty() && name.size() <= NAME_MAX && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && !IsDotOrDotDot(name.c_str());
  };
  size_t size = 0;
  for (const std::string& name : names) {
    if (listable(name)) size += (kRecordNameOffset + name.size() + 1 + 7) & ~7u;
  }
  std::unique_ptr<char[]> records(new char[size > 0 ? size : 1]());
  size_t at = 0;
  for (const std::string& name : names) {
    if (!listable(name)) continue;
    auto record_length = static_cast<uint16_t>((kRecordNameOffset + name.size() + 1 + 7) & ~7u);
    memcpy(records.get() + at + kRecordLengthOffset, &record_length, sizeof record_length);
    records[at + kRecordLengthOffset + sizeof record_length] = DT_UNKNOWN;
    memcpy(records.get() + at + kRecordNameOffset, name.c_str(), name.size() + 1);
    at += record_length;
  }
  StopLookingAhead(search);
  search.buffer = std::move(records);
  search.buffer_used = static_cast<int>(size);
  search.buffer_pos = 0;
  search.hold_at = -1;
  search.names_only = true;
}

void WatchChangesFromNow(SearchEntry& search) {
  DirectoryChanges* changes = search.changes.get();
  if (changes == nullptr || search.dir_fd < 0) return;
  std::lock_guard<std::mutex> lock(changes->mutex);
  if (changes->first_change_made) return;
  changes->first_change_made = true;
  changes->watched = WatchDirectory(changes, search.dir_fd);
}

void NoteChangesMadeElsewhere(SearchEntry& search, uint64_t count) {
  DirectoryChanges* changes = search.changes.get();
  if (changes == nullptr || count == 0) return;
  std::lock_guard<std::mutex> lock(changes->mutex);
  changes->made += count;
  changes->changed_elsewhere = true;
  if (changes->watched) {
    // This kernel's watch saw them where they were made through it.
    changes->own_deletions += count;
    if (!search.root_local) changes->change_time_unread = true;
  } else {
    NoteChangeTime(changes, search.dir_fd);
  }
}

std::shared_ptr<ChunkLooks> TakeLooksToShare(SearchEntry& search) {
  if (!search.looks_to_share) return nullptr;
  search.looks_to_share = false;
  return search.looks;
}

bool LookAhead(ChunkLooks& looks) {
  if (looks.abandoned.load(std::memory_order_relaxed)) return false;
  size_t slot = looks.next_free.fetch_add(1);
  if (slot >= looks.names.size()) return false;
  EntryLook& look = looks.looks[slot];
  const char* name = looks.records.get() + looks.names[slot];
  if (looks.abandoned.load(std::memory_order_relaxed)) {
    look.looked.result = -ECANCELED;
  } else if (MatchesPattern(looks.pattern, name)) {
    LookAt(looks.context, name, look.looked);
  }
  look.taken_at_ms = CoarseMilliseconds();
  look.done.store(1, std::memory_order_release);
  look.done.notify_all();
  return true;
}

void StopLookingAhead(SearchEntry& search) {
  if (search.looks == nullptr) return;
  ChunkLooks& looks = *search.looks;
  looks.abandoned = true;
  size_t count = looks.names.size();
  size_t taken = std::min(looks.next_free.exchange(count), count);
  // The dir_fd they look in may be closed once they are done.
  for (size_t slot = search.look_slot; slot < taken; ++slot) {
    EntryLook& look = looks.looks[slot];
    while (look.done.load(std::memory_order_acquire) == 0) look.done.wait(0);
  }
  search.looks.reset();
  search.looks_to_share = false;
  search.looks_declined = false;
}

// True when the listed directory was changed by the pass alone: no event
// of its watch showed another change, or, unwatched, its change time is
// still the one that the pass's last change left. A change of anyone
// else's (a file created, a touch) comes later and sets it anew. Ends the
// watch either way.
bool PassAloneChanged(const SearchEntry& search, bool decide) {
  if (search.changes == nullptr) return true;
  std::lock_guard<std::mutex> lock(search.changes->mutex);
  if (search.changes->watched) {
    bool alone = EndWatch(search.changes.get(), decide) && !search.changes->foreign;
    // Elsewhere than on a local file system, a change made from another
    // machine after the pass's last one shows in the change time only.
    if (!alone || search.root_local) return alone;
  }
  if (!decide || search.changes->foreign) return false;
  // The pass changed it last, just before it was done with it.
  if (search.changes->change_time_unread) return true;
  struct stat st;
  return fstat(search.dir_fd, &st) == 0 && st.st_ctim.tv_sec == search.changes->change_time[0] &&
         st.st_ctim.tv_nsec == search.changes->change_time[1];
}

void CloseSearch(SearchEntry& search) {
  StopLookingAhead(search);
  if (search.dir_fd >= 0) {
    // A dry run changes nothing, so contents_changed is never set by it.
    // The watch is ended before the times are put back, whose own event
    // would only be read by nobody.
    bool changed = search.contents_changed;
    if (search.changes != nullptr) {
      std::lock_guard<std::mutex> lock(search.changes->mutex);
      changed = changed || search.changes->changed_elsewhere;
      search.changes_made = search.changes->made.load();
    }
    bool alone = PassAloneChanged(search, changed);
    if (changed && alone && !search.names_only) {
      // Deleting inside a directory makes it new; the purge judges a
      // directory by its age, so one that still stands keeps its old times.
      struct timespec times[2] = {{search.dir_times[0], search.dir_times[1]},
                                  {search.dir_times[2], search.dir_times[3]}};
      futimens(search.dir_fd, times);
    }
    close(search.dir_fd);
    // Only a pass's root has no directory of the pass above it.
    if (search.place_changes == nullptr) CloseIdleWatcher();
  }
  if (search.place_owned && search.place_fd >= 0) close(search.place_fd);
  search.place_fd = -1;
  search.place_owned = false;
  search.dir_fd = -1;
  search.buffer.reset();
  search.buffer_used = 0;
  search.buffer_pos = 0;
  search.contents_changed = false;
  search.changes.reset();
  search.place_changes = nullptr;
  search.skipped = false;
  search.hold_at = -1;
}

int DosDelete(SearchEntry& search) {
  if (search.dir_fd < 0 || search.name.empty()) return -EBADF;
  if (IsMountPoint(search)) return -EBUSY;
  int result = ChangeDirectory(search.changes.get(), search.dir_fd, search.root_local, [&search] {
    return unlinkat(search.dir_fd, search.name.c_str(), 0) != 0 ? -errno : 0;
  });
  if (result != 0) return result;
  search.contents_changed = true;
  return 0;
}

int CheckDelete(const SearchEntry& search) {
  if (search.dir_fd < 0 || search.name.empty()) return -EBADF;
  if (IsMountPoint(search)) return -EBUSY;
  return SimulatedUnlinkError(search.dir_fd, search.name.c_str());
}

int DosDeleteDir(SearchEntry& contents) {
  int checked = CheckDirectoryToRemove(contents);
  if (checked != 0) return checked;
  int result =
      ChangeDirectory(contents.place_changes, contents.place_fd, contents.root_local, [&contents] {
        return unlinkat(contents.place_fd, contents.place_name.c_str(), AT_REMOVEDIR) != 0 ? -errno
                                                                                           : 0;
      });
  if (result != 0) return result;
  contents.contents_changed = false;
  return 0;
}

int CheckDeleteDir(const SearchEntry& contents) {
  int checked = CheckDirectoryToRemove(contents);
  if (checked != 0) return checked;
  // The kernel checks permissions and flags before it looks inside.
  return SimulatedUnlinkError(contents.place_fd, contents.place_name.c_str());
}

void NoteSubdirectoryRemoved(SearchEntry& parent) { parent.contents_changed = true; }

bool IsMountPoint(const SearchEntry& search) {
  return !SameMount(search.mount_id, search.root_mount_id);
}

void ReadBoundSockets(BoundSocketFiles& files) {
  if (!InSystemNetworkNamespace()) {
    files.complete = false;
    files.keys.clear();
    return;
  }
  constexpr int kAttempts = 4;
  std::vector<uint64_t> keys;
  int result = -EAGAIN;
  for (int attempt = 0; attempt < kAttempts && result == -EAGAIN; ++attempt) {
    keys.clear();
    result = DumpBoundSockets(keys);
  }
  if (result != 0) {
    files.complete = false;
    files.keys.clear();
    return;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (files.complete && !files.keys.empty()) {
    std::vector<uint64_t> merged;
    merged.reserve(files.keys.size() + keys.size());
    std::set_union(files.keys.begin(), files.keys.end(), keys.begin(), keys.end(),
                   std::back_inserter(merged));
    keys.swap(merged);
  }
  keys.shrink_to_fit();
  files.keys.swap(keys);
  files.complete = true;
}

bool ListsSocketFile(const BoundSocketFiles& files, dev_t device, ino_t inode) {
  return std::binary_search(files.keys.begin(), files.keys.end(), SocketFileKeyOf(device, inode));
}

int64_t BootTimeSeconds() {
  static const int64_t boot = [] {
    struct timespec real, since_boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &since_boot);
    int64_t seconds = real.tv_sec - since_boot.tv_sec;
    if (real.tv_nsec < since_boot.tv_nsec) --seconds;
    return seconds;
  }();
  return boot;
}
