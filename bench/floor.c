/* The floor of one purge pass: only the system calls the rule needs.
 *
 *   floor DAYS DIR [--lines FILE]
 *
 * Deletes every entry below DIR whose last-write date lies before today
 * minus DAYS (local time), entering only old directories and removing each
 * once its listing is over; DIR itself stays. One getdents64 per buffer, one
 * fstatat per entry, one unlinkat per deletion, openat to descend. With
 * --lines, one line per deleted entry (date, name, path) goes to FILE.
 * Not a product: no safety checks beyond not following links. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static time_t cutoff;
static FILE *lines;
static char path[4096];

static void show(const char *name, time_t mtime, size_t path_len, int dir) {
  struct tm tm;
  localtime_r(&mtime, &tm);
  fprintf(lines, "%02d.%02d.%d    %s   %.*s%s\n", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
          name, (int)path_len, path, dir ? "     (Unterverzeichnis)" : "  ");
}

static void purge(int dir_fd, size_t path_len) {
  char buf[32768];
  long n;
  while ((n = syscall(SYS_getdents64, dir_fd, buf, sizeof buf)) > 0) {
    for (long pos = 0; pos < n;) {
      unsigned short reclen;
      memcpy(&reclen, buf + pos + 16, sizeof reclen);
      const char *name = buf + pos + 19;
      pos += reclen;
      if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
      struct stat st;
      if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_mtime >= cutoff) continue;
      size_t len = path_len;
      if (lines) len += (size_t)snprintf(path + path_len, sizeof path - path_len, "%s", name);
      if (S_ISDIR(st.st_mode)) {
        if (lines) show(name, st.st_mtime, len, 1);
        int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (lines) path[len++] = '/';
        purge(fd, len);
        close(fd);
        unlinkat(dir_fd, name, AT_REMOVEDIR);
      } else {
        if (lines) show(name, st.st_mtime, len, 0);
        unlinkat(dir_fd, name, 0);
      }
    }
  }
}

int main(int argc, char **argv) {
  if (argc != 3 && !(argc == 5 && !strcmp(argv[3], "--lines"))) {
    fprintf(stderr, "usage: floor DAYS DIR [--lines FILE]\n");
    return 2;
  }
  time_t now = time(NULL);
  struct tm tm;
  localtime_r(&now, &tm);
  tm.tm_mday -= atoi(argv[1]);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  cutoff = mktime(&tm);
  if (argc == 5 && !(lines = fopen(argv[4], "w"))) return 1;
  if (lines) setvbuf(lines, NULL, _IOFBF, 1 << 16);
  int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  size_t len = (size_t)snprintf(path, sizeof path, "%s/", argv[2]);
  purge(fd, len);
  close(fd);
  if (lines && fclose(lines) != 0) return 1;
  return 0;
}
