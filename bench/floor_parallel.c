/* The parallel floor of one purge pass on a slow file system: the system
 * calls the rule needs, on many threads at once.
 *
 *   floor_parallel DAYS DIR [--threads N] [--chunk N] [--deletes-after-looks]
 *
 * The rule of bench/floor.c: deletes every entry below DIR whose last-write
 * date lies before today minus DAYS (local time), entering only old
 * directories and removing each once everything in it is done; DIR itself
 * stays. The work is a stack of tasks shared by N threads (default 64):
 * listing a directory (one thread reads its listing and hands out its
 * names in chunks of N, default 32, as it goes), and looking at a chunk of
 * names (one fstatat each; an old file is unlinked, an old directory is
 * opened and its listing becomes a task). A directory is removed by
 * whichever thread finishes its last task. Each request waits for the file
 * system alone: nothing is ordered, nothing is shown.
 *
 * --deletes-after-looks: old files are not unlinked as they are looked at;
 * once a directory is listed and each of its names looked at, the thread
 * that looked last unlinks its old files one after the other. The kernel lets one unlink at a time
 * into a directory and makes the lookups of names it has not seen yet wait for it, so in one huge
 * directory the looks are faster all before the deletions.
 *
 * Not a product: no safety checks beyond not following links. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct dir {
  int fd;
  struct dir *parent; /* NULL for DIR itself */
  char *name;         /* in the parent */
  int pending;        /* its listing, chunks and subdirectories not done */
  int looking;        /* its listing and chunks not done */
  char **doomed;      /* --deletes-after-looks: old files, by chunk */
  int doomed_count, doomed_room;
};

struct task {
  struct dir *dir;
  char **names; /* NULL: list the directory */
  int count;
  struct task *next;
};

static time_t cutoff;
static int chunk = 32;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work = PTHREAD_COND_INITIALIZER;
static struct task *stack;
static int idle, threads = 64, done, deletes_after_looks;

static void *need(void *p) {
  if (!p) {
    perror("floor_parallel");
    exit(1);
  }
  return p;
}

static void push(struct dir *dir, char **names, int count) {
  struct task *t = need(malloc(sizeof *t));
  t->dir = dir;
  t->names = names;
  t->count = count;
  pthread_mutex_lock(&lock);
  ++dir->pending;
  ++dir->looking;
  t->next = stack;
  stack = t;
  pthread_cond_signal(&work);
  pthread_mutex_unlock(&lock);
}

/* The listing or a chunk of `dir` is over; after the last, its old files
 * are unlinked (--deletes-after-looks) and the task ends like any. */
static void finish_look(struct dir *dir) {
  pthread_mutex_lock(&lock);
  int left = --dir->looking;
  pthread_mutex_unlock(&lock);
  if (left == 0 && dir->doomed) {
    for (int i = 0; i < dir->doomed_count; ++i) {
      unlinkat(dir->fd, dir->doomed[i], 0);
      free(dir->doomed[i]);
    }
    free(dir->doomed);
    dir->doomed = NULL;
  }
}

/* One task of `dir` is over; the last one removes it. */
static void finish(struct dir *dir) {
  while (dir) {
    pthread_mutex_lock(&lock);
    int left = --dir->pending;
    pthread_mutex_unlock(&lock);
    if (left > 0) return;
    close(dir->fd);
    struct dir *parent = dir->parent;
    if (parent) unlinkat(parent->fd, dir->name, AT_REMOVEDIR);
    free(dir->name);
    free(dir);
    dir = parent;
  }
}

static void look(struct dir *dir, char **names, int count) {
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (fstatat(dir->fd, names[i], &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < cutoff) {
      if (S_ISDIR(st.st_mode)) {
        int fd = openat(dir->fd, names[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          struct dir *child = need(calloc(1, sizeof *child));
          child->fd = fd;
          child->parent = dir;
          child->name = names[i];
          names[i] = NULL;
          pthread_mutex_lock(&lock);
          ++dir->pending; /* until the child is removed */
          pthread_mutex_unlock(&lock);
          push(child, NULL, 0);
        }
      } else if (deletes_after_looks) {
        pthread_mutex_lock(&lock);
        if (dir->doomed_count == dir->doomed_room) {
          dir->doomed_room = dir->doomed_room ? 2 * dir->doomed_room : 64;
          dir->doomed = need(realloc(dir->doomed, dir->doomed_room * sizeof *dir->doomed));
        }
        dir->doomed[dir->doomed_count++] = names[i];
        pthread_mutex_unlock(&lock);
        names[i] = NULL;
      } else {
        unlinkat(dir->fd, names[i], 0);
      }
    }
    free(names[i]);
  }
  free(names);
}

static void list(struct dir *dir) {
  char buf[32768];
  long n;
  char **names = NULL;
  int count = 0;
  while ((n = syscall(SYS_getdents64, dir->fd, buf, sizeof buf)) > 0) {
    for (long pos = 0; pos < n;) {
      unsigned short reclen;
      memcpy(&reclen, buf + pos + 16, sizeof reclen);
      const char *name = buf + pos + 19;
      pos += reclen;
      if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
      if (!names) names = need(malloc(chunk * sizeof *names));
      names[count++] = need(strdup(name));
      if (count == chunk) {
        push(dir, names, count);
        names = NULL;
        count = 0;
      }
    }
  }
  if (count) push(dir, names, count);
}

static void *worker(void *unused) {
  (void)unused;
  for (;;) {
    pthread_mutex_lock(&lock);
    ++idle;
    while (!stack && !done) {
      if (idle == threads) {
        done = 1;
        pthread_cond_broadcast(&work);
        break;
      }
      pthread_cond_wait(&work, &lock);
    }
    if (done) {
      pthread_mutex_unlock(&lock);
      return NULL;
    }
    --idle;
    struct task *t = stack;
    stack = t->next;
    pthread_mutex_unlock(&lock);
    if (t->names) {
      look(t->dir, t->names, t->count);
    } else {
      list(t->dir);
    }
    finish_look(t->dir);
    finish(t->dir);
    free(t);
  }
}

int main(int argc, char **argv) {
  if (argc < 3) {
  usage:
    fprintf(stderr,
            "usage: floor_parallel DAYS DIR [--threads N] [--chunk N] [--deletes-after-looks]\n");
    return 2;
  }
  for (int i = 3; i < argc; i += 2) {
    if (!strcmp(argv[i], "--deletes-after-looks")) {
      deletes_after_looks = 1;
      --i;
      continue;
    }
    if (i + 1 >= argc) goto usage;
    if (!strcmp(argv[i], "--threads"))
      threads = atoi(argv[i + 1]);
    else if (!strcmp(argv[i], "--chunk"))
      chunk = atoi(argv[i + 1]);
    else
      goto usage;
  }
  if (threads < 1 || chunk < 1) goto usage;
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  tm.tm_mday -= atoi(argv[1]);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  cutoff = mktime(&tm);
  struct dir *root = need(calloc(1, sizeof *root));
  root->fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root->fd < 0) {
    perror(argv[2]);
    return 1;
  }
  /* The root's own pending task: it is never removed. */
  root->pending = 1;
  push(root, NULL, 0);
  pthread_t *ids = need(calloc((size_t)threads, sizeof *ids));
  for (int i = 0; i < threads; ++i) {
    if (pthread_create(&ids[i], NULL, worker, NULL) != 0) {
      fprintf(stderr, "floor_parallel: no thread\n");
      return 1;
    }
  }
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  return 0;
}
