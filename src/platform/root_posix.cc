#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

// As many symbolic links as the kernel itself follows in one lookup.
constexpr int kMostLinks = 40;

// File systems that the kernel makes up from its own state (processes,
// devices, control groups, security modules, ...). Their "files" are the
// running system: none of them is ever a scratch directory. Some magic
// numbers are not in <linux/magic.h> on every system.
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kMqueueMagic = 0x19800202;
constexpr unsigned long kFusectlMagic = 0x65735543;
constexpr unsigned long kKernelFileSystems[] = {
    PROC_SUPER_MAGIC,     SYSFS_MAGIC,          DEVPTS_SUPER_MAGIC,    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC,  SECURITYFS_MAGIC,     DEBUGFS_MAGIC,         TRACEFS_MAGIC,
    BPF_FS_MAGIC,         PSTOREFS_MAGIC,       kConfigfsMagic,        EFIVARFS_MAGIC,
    kMqueueMagic,         HUGETLBFS_MAGIC,      BINFMTFS_MAGIC,        AUTOFS_SUPER_MAGIC,
    kFusectlMagic,        SELINUX_MAGIC,        SMACK_MAGIC,           NSFS_MAGIC,
    RDTGROUP_SUPER_MAGIC, OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC, BINDERFS_SUPER_MAGIC,
};

// File systems whose requests wait for another machine: a server, or the
// lock manager of a cluster sharing a disk. The numbers that <linux/magic.h>
// lacks are those of the kernel's own headers and the vendors' clients.
constexpr unsigned long kLustreMagic = 0x0BD00BD0;
constexpr unsigned long kGpfsMagic = 0x47504653;
constexpr unsigned long kBeegfsMagic = 0x19830326;  // also FhGFS
constexpr unsigned long kAcfsMagic = 0x61636673;    // Oracle ACFS
constexpr unsigned long kGfs2Magic = 0x01161970;
constexpr unsigned long kNetworkFileSystems[] = {
    NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC,  SMB2_SUPER_MAGIC,
    CEPH_SUPER_MAGIC, V9FS_MAGIC,      AFS_SUPER_MAGIC,   AFS_FS_MAGIC,
    CODA_SUPER_MAGIC, NCP_SUPER_MAGIC, kLustreMagic,      kGpfsMagic,
    kBeegfsMagic,     kAcfsMagic,      OCFS2_SUPER_MAGIC, kGfs2Magic,
};

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Puts the components of `path` on `pending` so that the first one is
// taken first (the stack's top is its back).
void PushComponents(const std::string& path, std::vector<std::string>& pending) {
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (end > start) pending.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    end = slash;
  }
}

// The target of the symbolic link open as `link_fd` (O_PATH), which is
// `size` bytes long by its stat. Returns false with errno set.
bool ReadLinkTarget(int link_fd, off_t size, std::string& target) {
  target.assign(static_cast<size_t>(size > 0 ? size : 0) + 1, '\0');
  for (;;) {
    ssize_t length = readlinkat(link_fd, "", target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return true;
    }
    target.resize(target.size() * 2);  // the link was replaced meanwhile
  }
}

// devtmpfs reports the magic number of tmpfs, so statfs cannot tell /dev
// from /tmp; the mount table names it, found by the device number (every
// mount of one tmpfs or devtmpfs has that file system's own). Returns
// kRefusedKernelFileSystem for devtmpfs, kRefusedUnknownTmpfs when the table
// cannot be read or does not list the device (no /proc, as in a bare chroot
// or a minimal container: rather refuse /tmp there than purge /dev), else 0.
int DeviceFileSystemRefusal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return kRefusedUnknownTmpfs;
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return kRefusedUnknownTmpfs;
  int refusal = kRefusedUnknownTmpfs;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, table) >= 0) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (sscanf(line, "%*u %*u %u:%u", &major_number, &minor_number) != 2 ||
        major_number != major(st.st_dev) || minor_number != minor(st.st_dev)) {
      continue;
    }
    const char* separator = strstr(line, " - ");
    if (separator != nullptr && strncmp(separator + 3, "devtmpfs ", 9) == 0) {
      refusal = kRefusedKernelFileSystem;
      break;
    }
    refusal = 0;
  }
  free(line);
  fclose(table);
  return refusal;
}

// The system's runtime state: pid files, sockets, locks, shared memory,
// devices and the kernel's own views. Everything there that is older than a
// few days is still live on a system that has run that long. /var/run and
// /var/lock are links to /run on current systems, directories of their own
// on older ones.
constexpr const char* kRuntimeDirectories[] = {"/run", "/var/run", "/var/lock",
                                               "/dev", "/sys",     "/proc"};
// A purge root deeper than this below the process's root is not walked to
// its top, and is refused: a scratch directory is never that deep.
constexpr int kMostRootLevels = 4096;

bool SameDirectory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `path` is `place` or lies below it, by their texts.
bool AtOrBelow(const std::string& path, const char* place) {
  size_t length = strlen(place);
  return path.compare(0, length, place) == 0 && (path.size() == length || path[length] == '/');
}

// The file systems that hold runtime state: those mounted whole (the
// mount's root is the file system's own root) on a runtime directory or
// below one, as /proc/self/mountinfo lists them, less the root file
// system's. A bind mount of a part of one, anywhere, shows the same device.
std::vector<dev_t> RuntimeFileSystems(dev_t root_device) {
  std::vector<dev_t> devices;
  FILE* table = fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return devices;  // every tmpfs is refused then anyway
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, table) >= 0) {
    unsigned major_number = 0;
    unsigned minor_number = 0;
    int fields_end = 0;
    if (sscanf(line, "%*u %*u %u:%u %n", &major_number, &minor_number, &fields_end) != 2) {
      continue;
    }
    const char* rest = line + fields_end;
    const char* root_end = strchr(rest, ' ');
    if (root_end == nullptr || std::string(rest, root_end) != "/") continue;
    const char* point_end = strchr(root_end + 1, ' ');
    if (point_end == nullptr) continue;
    std::string point(root_end + 1, point_end);
    dev_t device = makedev(major_number, minor_number);
    if (device == root_device) continue;
    for (const char* directory : kRuntimeDirectories) {
      if (AtOrBelow(point, directory)) {
        devices.push_back(device);
        break;
      }
    }
  }
  free(line);
  fclose(table);
  return devices;
}

// Whether the directory open as `fd` is a runtime directory or lies below
// one, decided by what was opened, never by a name: its file system is one
// that holds runtime state (which also covers a bind mount of a part of one
// elsewhere), or the directory or one of its ancestors up to the process's
// root (`root`), reached by ".." from the descriptor, is a runtime
// directory itself (which also covers a mount below one, a bind mount of a
// whole one, and any spelling through links or ".."). Returns
// kRefusedRuntimeDirectory, 0, or -errno.
int RuntimeRefusal(int fd, const struct stat& directory, const struct stat& root) {
  for (dev_t device : RuntimeFileSystems(root.st_dev)) {
    if (directory.st_dev == device) return kRefusedRuntimeDirectory;
  }
  std::vector<struct stat> runtime;
  for (const char* path : kRuntimeDirectories) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) runtime.push_back(st);
  }
  int current = openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return -errno;
  struct stat at = directory;
  int refusal = kRefusedRuntimeDirectory;  // until the top is reached
  for (int level = 0; level < kMostRootLevels; ++level) {
    bool is_runtime = false;
    for (const struct stat& place : runtime) is_runtime |= SameDirectory(at, place);
    if (is_runtime) break;
    if (SameDirectory(at, root)) {
      refusal = 0;
      break;
    }
    int up = openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0) {
      refusal = -errno;
      CloseIfOpen(up);
      break;
    }
    CloseIfOpen(current);
    current = up;
    if (SameDirectory(above, at)) {
      // The top of a tree that is not the process's root (a directory
      // opened outside a chroot): nothing above it to be runtime state.
      refusal = 0;
      break;
    }
    at = above;
  }
  CloseIfOpen(current);
  return refusal;
}

// Why the directory open as `fd` is no purge root, or 0.
int RefusalOf(int fd) {
  struct stat directory;
  struct stat root;
  if (fstat(fd, &directory) != 0) return -errno;
  // The process's own root: inside a chroot that is the chroot's top.
  if (stat("/", &root) == 0 && directory.st_dev == root.st_dev && directory.st_ino == root.st_ino) {
    return kRefusedFileSystemRoot;
  }
  struct statfs file_system;
  if (fstatfs(fd, &file_system) != 0) return -errno;
  unsigned long type = static_cast<unsigned long>(file_system.f_type);
  for (unsigned long kernel_type : kKernelFileSystems) {
    if (type == kernel_type) return kRefusedKernelFileSystem;
  }
  if (type == TMPFS_MAGIC) {
    int refusal = DeviceFileSystemRefusal(fd);
    if (refusal != 0) return refusal;
  }
  return RuntimeRefusal(fd, directory, root);
}

// Opens a directory to list it, asking to leave its access time alone
// where the process may ask for that.
int OpenListable(int path_fd) {
  int fd = openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
  if (fd >= 0 || errno != EPERM) return fd;
  return openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::string MaskDirectory(const std::string& mask) {
  size_t slash = mask.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return mask.substr(0, slash);
}

int OpenPurgeRoot(const std::string& directory, PurgeRoot& root) {
  root = PurgeRoot();
  bool absolute = !directory.empty() && directory[0] == '/';
  int current = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return -errno;
  // The directory that holds `current` under `name`, while `current` was
  // reached by a plain name.
  int parent = -1;
  std::string name;
  std::vector<std::string> pending;
  PushComponents(directory, pending);
  int links = 0;
  uid_t user = geteuid();
  int error = 0;
  while (error == 0 && !pending.empty()) {
    std::string component = std::move(pending.back());
    pending.pop_back();
    if (component == ".") continue;
    int next = openat(current, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0 || fstat(next, &st) != 0) {
      error = -errno;
    } else if (S_ISLNK(st.st_mode)) {
      // Only a link of root or of this program's own user is followed: one
      // that another user planted could point anywhere.
      std::string target;
      if (st.st_uid != 0 && st.st_uid != user) {
        error = kRefusedForeignLink;
      } else if (++links > kMostLinks) {
        error = -ELOOP;
      } else if (!ReadLinkTarget(next, st.st_size, target)) {
        error = -errno;
      } else if (target.empty()) {
        error = -ENOENT;
      } else {
        PushComponents(target, pending);
        if (target[0] == '/') {
          CloseIfOpen(current);
          CloseIfOpen(parent);
          current = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
          if (current < 0) error = -errno;
        }
      }
    } else if (!S_ISDIR(st.st_mode)) {
      error = -ENOTDIR;
    } else {
      // ".." is taken by the kernel from the directory at hand, as it is
      // now; it never leaves the process's root.
      CloseIfOpen(parent);
      if (component == "..") {
        CloseIfOpen(current);
      } else {
        parent = current;
        name = component;
      }
      current = next;
      next = -1;
    }
    CloseIfOpen(next);
  }
  int fd = -1;
  if (error == 0) {
    fd = OpenListable(current);
    error = fd < 0 ? -errno : RefusalOf(fd);
  }
  CloseIfOpen(current);
  if (error != 0) {
    CloseIfOpen(fd);
    CloseIfOpen(parent);
    return error;
  }
  root.fd = fd;
  root.parent_fd = parent;
  root.name = parent >= 0 ? name : std::string();
  return 0;
}

int CheckMaskDirectory(const std::string& mask) {
  PurgeRoot root;
  int result = OpenPurgeRoot(MaskDirectory(mask), root);
  CloseIfOpen(root.fd);
  CloseIfOpen(root.parent_fd);
  return result;
}

std::string SystemErrorText(int code) {
  char buffer[256];
  return strerror_r(-code, buffer, sizeof buffer);
}

FileSystemReach ReachOfFileSystem(int fd) {
  struct statfs file_system;
  if (fstatfs(fd, &file_system) != 0) return FileSystemReach::kLocal;
  unsigned long type = static_cast<unsigned long>(file_system.f_type);
  if (type == FUSE_SUPER_MAGIC) return FileSystemReach::kDaemon;
  for (unsigned long network : kNetworkFileSystems) {
    if (type == network) return FileSystemReach::kNetwork;
  }
  return FileSystemReach::kLocal;
}
