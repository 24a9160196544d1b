/* Makes the tree that a plan of make_tree.py describes.
 *
 *   plant PLAN DIR
 *
 * PLAN has one line per entry, parents before their contents:
 * "d MTIME PATH" or "f MTIME PATH", PATH relative to DIR ("." for DIR
 * itself), MTIME in seconds since the epoch. DIR must not exist. Files get their times as they are
 * made; directories get theirs at the end, deepest first, so that no entry
 * made afterwards changes them. A fresh copy this way costs three system
 * calls per file, where cp -a needs about twenty. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

struct dir_time {
  char *path;
  time_t mtime;
};

static void fail(const char *what, const char *path) {
  perror(path);
  fprintf(stderr, "plant: %s failed\n", what);
  exit(1);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: plant PLAN DIR\n");
    return 2;
  }
  FILE *plan = fopen(argv[1], "r");
  if (!plan) fail("open", argv[1]);
  if (mkdir(argv[2], 0755) != 0) fail("mkdir", argv[2]);
  int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) fail("open", argv[2]);
  struct dir_time *dirs = NULL;
  size_t dir_count = 0, dir_cap = 0;
  char line[4200];
  while (fgets(line, sizeof line, plan)) {
    char kind;
    long long mtime;
    int offset;
    if (sscanf(line, "%c %lld %n", &kind, &mtime, &offset) != 2) fail("read", argv[1]);
    char *path = line + offset;
    path[strcspn(path, "\n")] = '\0';
    struct timespec times[2] = {{(time_t)mtime, 0}, {(time_t)mtime, 0}};
    if (kind == 'd') {
      if (strcmp(path, ".") != 0 && mkdirat(root, path, 0755) != 0) fail("mkdir", path);
      if (dir_count == dir_cap) {
        dir_cap = dir_cap ? 2 * dir_cap : 1024;
        dirs = realloc(dirs, dir_cap * sizeof *dirs);
        if (!dirs) fail("realloc", path);
      }
      dirs[dir_count].path = strdup(path);
      dirs[dir_count++].mtime = (time_t)mtime;
    } else {
      int fd = openat(root, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) fail("create", path);
      if (futimens(fd, times) != 0) fail("futimens", path);
      close(fd);
    }
  }
  while (dir_count > 0) {
    struct dir_time *d = &dirs[--dir_count];
    struct timespec times[2] = {{d->mtime, 0}, {d->mtime, 0}};
    if (utimensat(root, d->path, times, AT_SYMLINK_NOFOLLOW) != 0) fail("utimensat", d->path);
    free(d->path);
  }
  free(dirs);
  close(root);
  return 0;
}
