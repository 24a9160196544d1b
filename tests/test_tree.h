// Helpers for tests on real temporary trees.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// Seconds since the epoch of a local date and time.
inline int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  fields.tm_isdst = -1;
  return mktime(&fields);
}

// Sets both times of `path` (a link itself, not its target).
inline void SetTimes(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A Unix socket bound at `path`; its descriptor stays open for the test.
inline int BindSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline void MakeDir(const std::string& path, mode_t mode = 0755) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Removes `path` with everything in it. rm copes with the deep trees that
// tests leave behind; chmod first makes their read-only directories
// writable, which only root can do without (a package build runs the tests
// as an ordinary user). Symbolic links in the tree are not followed.
inline void RemoveTree(const std::string& path) {
  pid_t child = fork();
  if (child == 0) {
    execlp("sh", "sh", "-c", "chmod -R u+rwx -- \"$1\" 2>/dev/null; exec rm -rf -- \"$1\"", "sh",
           path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(child, nullptr, 0);
}

// A fresh directory below /tmp, removed with everything in it at the end.
// Keep `prefix` short where exact line texts hold the path.
struct TempDir {
  std::string path;
  explicit TempDir(const char* prefix = "fegaus-") {
    std::string name = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(name.data()) != nullptr) path = name;
  }
  ~TempDir() { RemoveTree(path); }
};
