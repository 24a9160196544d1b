/* A slow file system for the benchmark: a FUSE passthrough of a backing
 * directory that answers each request only after a delay, like a network
 * file system whose server is a round trip away.
 *
 *   latency_fs BACKING MOUNTPOINT [--delay TIME] [--caches off|on]
 *              [--max-inflight N] [--threads N] [--stats FILE]
 *
 * --delay TIME      the wait before each request is answered: 1ms, 0.2ms,
 *                   500us, 0 (default 1ms). The thread that serves the
 *                   request sleeps, so many requests wait at once.
 * --caches off      (default) the kernel keeps no name or attribute: every
 *                   path step is a LOOKUP, every stat a GETATTR, listings
 *                   are plain READDIR.
 * --caches on       like an NFS client: names and attributes are kept 3 s,
 *                   listings are READDIRPLUS (names with their attributes).
 * --max-inflight N  at most N requests are served at once; the others wait
 *                   for a slot (one client with N slots to its server).
 *                   Default: no limit but the threads.
 * --threads N       the most threads serving requests (default 512).
 * --stats FILE      at the end (after fusermount3 -u), FILE gets the number
 *                   of requests, per kind and in all, the peak and the
 *                   time-weighted mean of the requests in flight (served or
 *                   waiting for a slot) from the first request to the end
 *                   of the last, and the peak waiting for a slot.
 *
 * Stays in the foreground until it is unmounted. Locks (flock) are kept by
 * the kernel on the mount, as on a local file system; inotify sees the
 * changes made through this mount. Release of an open file or directory is
 * not delayed: nobody waits for it. Not a product: for benchmarks only. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum kind {
  K_GETATTR,
  K_READLINK,
  K_MKDIR,
  K_UNLINK,
  K_RMDIR,
  K_SYMLINK,
  K_RENAME,
  K_LINK,
  K_CHMOD,
  K_CHOWN,
  K_TRUNCATE,
  K_UTIMENS,
  K_OPEN,
  K_CREATE,
  K_READ,
  K_WRITE,
  K_STATFS,
  K_OPENDIR,
  K_READDIR,
  K_ACCESS,
  K_FSYNC,
  K_KINDS
};
static const char *kind_names[K_KINDS] = {
    "getattr", "readlink", "mkdir",  "unlink",   "rmdir",   "symlink", "rename",
    "link",    "chmod",    "chown",  "truncate", "utimens", "open",    "create",
    "read",    "write",    "statfs", "opendir",  "readdir", "access",  "fsync"};

static int backing = -1;
static long delay_ns = 1000000;
static int caches_on = 0;
static unsigned max_inflight = 0; /* 0: no limit */
static const char *stats_path = NULL;

/* Requests in flight: served or waiting for a slot. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t slot_free = PTHREAD_COND_INITIALIZER;
static unsigned inflight, serving, waiting, peak_inflight, peak_waiting;
static uint64_t counts[K_KINDS];
static double first_start = -1, last_change, inflight_integral;
static __thread int slack_set;

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Called with the lock held, before inflight changes. */
static void advance_clock(void) {
  double t = now_seconds();
  if (first_start < 0) first_start = t;
  inflight_integral += (double)inflight * (t - last_change);
  last_change = t;
}

static void begin(enum kind k) {
  if (!slack_set) {
    /* A sleep of 0.2 ms must not end 50 us late (the default slack). */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    slack_set = 1;
  }
  pthread_mutex_lock(&lock);
  advance_clock();
  ++counts[k];
  if (++inflight > peak_inflight) peak_inflight = inflight;
  if (max_inflight) {
    if (serving >= max_inflight) {
      if (++waiting > peak_waiting) peak_waiting = waiting;
      while (serving >= max_inflight) pthread_cond_wait(&slot_free, &lock);
      --waiting;
    }
  }
  ++serving;
  pthread_mutex_unlock(&lock);
  if (delay_ns > 0) {
    struct timespec d = {delay_ns / 1000000000L, delay_ns % 1000000000L};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
  }
}

static int end(int result) {
  pthread_mutex_lock(&lock);
  advance_clock();
  --inflight;
  --serving;
  if (max_inflight) pthread_cond_signal(&slot_free);
  pthread_mutex_unlock(&lock);
  return result;
}

/* The path below the backing directory: "/" is ".". */
static const char *rel(const char *path) { return path[1] ? path + 1 : "."; }

static int check(int r) { return r < 0 ? -errno : r; }

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  cfg->use_ino = 1;
  cfg->nullpath_ok = 0;
  if (caches_on) {
    cfg->entry_timeout = 3;
    cfg->attr_timeout = 3;
    cfg->negative_timeout = 3;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  } else {
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    conn->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  }
  /* Lookups and listings in one directory run at once, as on NFS. */
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  /* No FLOCK_LOCKS: the kernel keeps flock locks itself. */
  conn->want &= ~FUSE_CAP_FLOCK_LOCKS;
  return NULL;
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  begin(K_GETATTR);
  return end(check(fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW)));
}

static int fs_readlink(const char *path, char *buf, size_t size) {
  begin(K_READLINK);
  ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
  if (n < 0) return end(-errno);
  buf[n] = '\0';
  return end(0);
}

static int fs_mkdir(const char *path, mode_t mode) {
  begin(K_MKDIR);
  return end(check(mkdirat(backing, rel(path), mode)));
}

static int fs_unlink(const char *path) {
  begin(K_UNLINK);
  return end(check(unlinkat(backing, rel(path), 0)));
}

static int fs_rmdir(const char *path) {
  begin(K_RMDIR);
  return end(check(unlinkat(backing, rel(path), AT_REMOVEDIR)));
}

static int fs_symlink(const char *target, const char *path) {
  begin(K_SYMLINK);
  return end(check(symlinkat(target, backing, rel(path))));
}

static int fs_rename(const char *from, const char *to, unsigned int flags) {
  begin(K_RENAME);
  return end(check(renameat2(backing, rel(from), backing, rel(to), flags)));
}

static int fs_link(const char *from, const char *to) {
  begin(K_LINK);
  return end(check(linkat(backing, rel(from), backing, rel(to), 0)));
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  (void)fi;
  begin(K_CHMOD);
  return end(check(fchmodat(backing, rel(path), mode, 0)));
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
  (void)fi;
  begin(K_CHOWN);
  return end(check(fchownat(backing, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW)));
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  begin(K_TRUNCATE);
  if (fi) return end(check(ftruncate((int)fi->fh, size)));
  int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return end(-errno);
  int r = check(ftruncate(fd, size));
  close(fd);
  return end(r);
}

/* By path: a directory's handle holds a listing, not a descriptor. */
static int fs_utimens(const char *path, const struct timespec ts[2], struct fuse_file_info *fi) {
  (void)fi;
  begin(K_UTIMENS);
  return end(check(utimensat(backing, rel(path), ts, AT_SYMLINK_NOFOLLOW)));
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
  begin(K_OPEN);
  int fd = openat(backing, rel(path), fi->flags | O_CLOEXEC);
  if (fd < 0) return end(-errno);
  fi->fh = (uint64_t)fd;
  return end(0);
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  begin(K_CREATE);
  int fd = openat(backing, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return end(-errno);
  fi->fh = (uint64_t)fd;
  return end(0);
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
  (void)path;
  begin(K_READ);
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return end(n < 0 ? -errno : (int)n);
}

static int fs_write(const char *path, const char *buf, size_t size, off_t off,
                    struct fuse_file_info *fi) {
  (void)path;
  begin(K_WRITE);
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return end(n < 0 ? -errno : (int)n);
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)path;
  begin(K_FSYNC);
  return end(check(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh)));
}

static int fs_release(const char *path, struct fuse_file_info *fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int fs_statfs(const char *path, struct statvfs *st) {
  (void)path;
  begin(K_STATFS);
  return end(check(fstatvfs(backing, st)));
}

static int fs_access(const char *path, int mask) {
  begin(K_ACCESS);
  return end(check(faccessat(backing, rel(path), mask, AT_SYMLINK_NOFOLLOW)));
}

struct listing {
  DIR *dir;
  struct dirent *entry;
  off_t offset;
};

static int fs_opendir(const char *path, struct fuse_file_info *fi) {
  begin(K_OPENDIR);
  struct listing *l = calloc(1, sizeof *l);
  if (!l) return end(-ENOMEM);
  int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !(l->dir = fdopendir(fd))) {
    int e = -errno;
    if (fd >= 0) close(fd);
    free(l);
    return end(e);
  }
  fi->fh = (uint64_t)(uintptr_t)l;
  return end(0);
}

/* One request fills one buffer; the offsets are the backing directory's
 * own positions, so a listing goes on where the last request stopped. */
static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)path;
  begin(K_READDIR);
  struct listing *l = (struct listing *)(uintptr_t)fi->fh;
  if (offset != l->offset) {
    seekdir(l->dir, offset);
    l->entry = NULL;
    l->offset = offset;
  }
  for (;;) {
    if (!l->entry) {
      errno = 0;
      l->entry = readdir(l->dir);
      if (!l->entry) {
        if (errno) return end(-errno);
        break;
      }
    }
    struct stat st;
    memset(&st, 0, sizeof st);
    enum fuse_fill_dir_flags fill_flags = 0;
    if ((flags & FUSE_READDIR_PLUS) &&
        fstatat(dirfd(l->dir), l->entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fill_flags = FUSE_FILL_DIR_PLUS;
    } else {
      st.st_ino = l->entry->d_ino;
      st.st_mode = (mode_t)DTTOIF(l->entry->d_type);
    }
    off_t next = telldir(l->dir);
    if (fill(buf, l->entry->d_name, &st, next, fill_flags)) break;
    l->entry = NULL;
    l->offset = next;
  }
  return end(0);
}

static int fs_releasedir(const char *path, struct fuse_file_info *fi) {
  (void)path;
  struct listing *l = (struct listing *)(uintptr_t)fi->fh;
  closedir(l->dir);
  free(l);
  return 0;
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .utimens = fs_utimens,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .fsync = fs_fsync,
    .release = fs_release,
    .statfs = fs_statfs,
    .access = fs_access,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
};

/* "1ms", "0.2ms", "500us", "2s", "0": nanoseconds, or -1. */
static long parse_delay(const char *text) {
  char *unit;
  double value = strtod(text, &unit);
  if (unit == text || value < 0) return -1;
  double scale;
  if (!strcmp(unit, "s"))
    scale = 1e9;
  else if (!strcmp(unit, "ms"))
    scale = 1e6;
  else if (!strcmp(unit, "us"))
    scale = 1e3;
  else if (!strcmp(unit, "ns") || (!*unit && value == 0))
    scale = 1;
  else
    return -1;
  return (long)(value * scale + 0.5);
}

static void write_stats(void) {
  FILE *f = fopen(stats_path, "w");
  if (!f) {
    perror(stats_path);
    return;
  }
  uint64_t total = 0;
  for (int k = 0; k < K_KINDS; ++k) total += counts[k];
  double span = first_start < 0 ? 0 : last_change - first_start;
  fprintf(f, "requests %llu\n", (unsigned long long)total);
  fprintf(f, "busy_seconds %.3f\n", span);
  fprintf(f, "peak_inflight %u\n", peak_inflight);
  fprintf(f, "mean_inflight %.2f\n", span > 0 ? inflight_integral / span : 0.0);
  fprintf(f, "peak_waiting %u\n", peak_waiting);
  for (int k = 0; k < K_KINDS; ++k) {
    if (counts[k]) fprintf(f, "requests_%s %llu\n", kind_names[k], (unsigned long long)counts[k]);
  }
  fclose(f);
}

/* libfuse 3.14 never grants parallel directory operations to the kernel,
 * which then takes each directory's lock for every lookup and listing in
 * it: one request at a time per directory, where an NFS client sends many.
 * The grant is added to the answer to the kernel's first request (INIT). */
#define INIT_OPCODE 26
#define PARALLEL_DIROPS_FLAG (1u << 18)
static uint64_t init_unique;
static int init_answered;

static ssize_t io_read(int fd, void *buf, size_t len, void *userdata) {
  (void)userdata;
  ssize_t n = read(fd, buf, len);
  uint32_t opcode;
  if (!init_answered && n >= 16) {
    memcpy(&opcode, (char *)buf + 4, sizeof opcode);
    if (opcode == INIT_OPCODE) memcpy(&init_unique, (char *)buf + 8, sizeof init_unique);
  }
  return n;
}

static ssize_t io_writev(int fd, struct iovec *iov, int count, void *userdata) {
  (void)userdata;
  if (!init_answered && count >= 2 && iov[0].iov_len >= 16 && iov[1].iov_len >= 16) {
    uint64_t unique;
    int32_t error;
    memcpy(&error, (char *)iov[0].iov_base + 4, sizeof error);
    memcpy(&unique, (char *)iov[0].iov_base + 8, sizeof unique);
    if (unique == init_unique && error == 0) {
      uint32_t flags;
      memcpy(&flags, (char *)iov[1].iov_base + 12, sizeof flags);
      flags |= PARALLEL_DIROPS_FLAG;
      memcpy((char *)iov[1].iov_base + 12, &flags, sizeof flags);
      init_answered = 1;
    }
  }
  return writev(fd, iov, count);
}

static void usage(void) {
  fprintf(stderr,
          "usage: latency_fs BACKING MOUNTPOINT [--delay TIME] [--caches off|on]\n"
          "                  [--max-inflight N] [--threads N] [--stats FILE]\n");
  exit(2);
}

int main(int argc, char **argv) {
  const char *positional[2];
  int positionals = 0;
  unsigned threads = 512;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--delay") && value) {
      if ((delay_ns = parse_delay(value)) < 0) usage();
      ++i;
    } else if (!strcmp(a, "--caches") && value) {
      if (!strcmp(value, "on"))
        caches_on = 1;
      else if (!strcmp(value, "off"))
        caches_on = 0;
      else
        usage();
      ++i;
    } else if (!strcmp(a, "--max-inflight") && value) {
      max_inflight = (unsigned)atoi(value);
      ++i;
    } else if (!strcmp(a, "--threads") && value) {
      threads = (unsigned)atoi(value);
      if (threads < 1) usage();
      ++i;
    } else if (!strcmp(a, "--stats") && value) {
      stats_path = value;
      ++i;
    } else if (a[0] == '-' || positionals == 2) {
      usage();
    } else {
      positional[positionals++] = a;
    }
  }
  if (positionals != 2) usage();
  backing = open(positional[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    perror(positional[0]);
    return 1;
  }
  char *args[] = {argv[0], "-o", "fsname=latency_fs,subtype=latency", NULL};
  struct fuse_args fargs = FUSE_ARGS_INIT(3, args);
  struct fuse *fuse = fuse_new(&fargs, &operations, sizeof operations, NULL);
  if (!fuse) return 1;
  if (fuse_mount(fuse, positional[1]) != 0) {
    fuse_destroy(fuse);
    return 1;
  }
  struct fuse_session *session = fuse_get_session(fuse);
  static const struct fuse_custom_io io = {.writev = io_writev, .read = io_read};
  if (fuse_session_custom_io(session, &io, fuse_session_fd(session)) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 1;
  }
  fuse_set_signal_handlers(session);
  struct fuse_loop_config *loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, threads);
  /* Threads are kept, not ended and started anew with each burst. */
  fuse_loop_cfg_set_idle_threads(loop, threads);
  int result = fuse_loop_mt(fuse, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  if (stats_path) write_stats();
  return result != 0;
}
