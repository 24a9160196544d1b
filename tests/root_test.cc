// The purge root: opened component by component, refused when it is the
// file system's root, a kernel file system or reached through another user's
// link; and a directory that leaves its place while it is listed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/day_value.h"
#include "purge/purge.h"
#include "test_tree.h"

namespace {

const int64_t kOld = LocalSeconds(2000, 6, 1, 12, 0, 0);
const DayValue kCutoff = DateToDayValue(2001, 3, 15);

PassSettings Settings() {
  PassSettings settings;
  settings.cutoff = kCutoff;
  return settings;
}

void MakeOldFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  close(fd);
  SetTimes(path, kOld);
}

// The code OpenPurgeRoot gives for `directory`, closing what it opened.
int RootCode(const std::string& directory) {
  PurgeRoot root;
  int result = OpenPurgeRoot(directory, root);
  if (result == 0) {
    EXPECT_GE(root.fd, 0);
    close(root.fd);
    if (root.parent_fd >= 0) close(root.parent_fd);
  } else {
    EXPECT_EQ(root.fd, -1);
    EXPECT_EQ(root.parent_fd, -1);
  }
  return result;
}

// A user other than the one running the tests, to own planted links.
bool OtherUser(uid_t& uid, gid_t& gid) {
  struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == geteuid()) return false;
  uid = nobody->pw_uid;
  gid = nobody->pw_gid;
  return true;
}

TEST(OpenPurgeRootTest, ResolvesAndRefusesWhatIsNoScratchDirectory) {
  TempDir temp("fegaus-root-");
  const std::string& t = temp.path;
  MakeDir(t + "/dir");
  MakeDir(t + "/dir/sub");
  MakeOldFile(t + "/file");
  ASSERT_EQ(symlink("/", (t + "/to-root").c_str()), 0);
  ASSERT_EQ(symlink("dir/sub", (t + "/to-sub").c_str()), 0);
  ASSERT_EQ(symlink((t + "/to-sub").c_str(), (t + "/to-to-sub").c_str()), 0);
  ASSERT_EQ(symlink("loop", (t + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("file", (t + "/to-file").c_str()), 0);
  struct Case {
    std::string directory;
    int code;
  };
  const Case kCases[] = {
      {t, 0},
      {t + "/", 0},
      {t + "//dir/./sub/", 0},
      {t + "/dir/sub/..", 0},
      {t + "/to-sub", 0},
      {t + "/to-to-sub", 0},
      {t + "/to-sub/../..", 0},  // ".." of the directory reached, not of the text
      {"/", kRefusedFileSystemRoot},
      {"//", kRefusedFileSystemRoot},
      {"/.", kRefusedFileSystemRoot},
      {"/tmp/..", kRefusedFileSystemRoot},
      {"/../..", kRefusedFileSystemRoot},
      {t + "/to-root", kRefusedFileSystemRoot},
      {t + "/to-root/tmp/..", kRefusedFileSystemRoot},
      {t + "/dir/../../../../../../../../..", kRefusedFileSystemRoot},
      {"/proc", kRefusedKernelFileSystem},
      {"/proc/self", kRefusedKernelFileSystem},
      {"/sys", kRefusedKernelFileSystem},
      {t + "/missing", -ENOENT},
      {t + "/file", -ENOTDIR},
      {t + "/to-file", -ENOTDIR},
      {t + "/file/x", -ENOTDIR},
      {t + "/loop", -ELOOP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(RootCode(c.directory), c.code);
  }
}

TEST(OpenPurgeRootTest, DeviceAndControlFileSystemsAreRefused) {
  // Only where they are mounted as on a usual system.
  for (const char* directory : {"/dev", "/dev/pts", "/dev/mqueue", "/sys/kernel/debug"}) {
    struct stat st;
    if (stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    int code = RootCode(directory);
    if (std::string(directory) == "/dev" && code == 0) {
      // A /dev that is a plain directory of the root file system (some
      // containers) is no kernel file system.
      struct stat root;
      ASSERT_EQ(stat("/", &root), 0);
      if (st.st_dev == root.st_dev) continue;
    }
    SCOPED_TRACE(directory);
    EXPECT_EQ(code, kRefusedKernelFileSystem);
  }
}

// Everything in /run, /dev, /sys and /proc is the running system's state,
// and on a system up for longer than the age limit all of it is "old".
TEST(OpenPurgeRootTest, RuntimeDirectoriesAreRefusedHoweverReached) {
  TempDir temp("fegaus-root-");
  ASSERT_EQ(symlink("/run", (temp.path + "/to-run").c_str()), 0);
  ASSERT_EQ(symlink("/dev/shm", (temp.path + "/to-shm").c_str()), 0);
  const std::string kRefused[] = {
      "/run",
      "/run/",
      "/run/lock",
      "/var/run",
      "/var/lock",
      "/run/user",
      "/run/systemd",
      "/dev/shm",
      "/sys/fs/cgroup",
      "/tmp/../run/lock",
      "/dev/shm/../shm",
      temp.path + "/to-run",
      temp.path + "/to-run/lock",
      temp.path + "/to-shm",
  };
  for (const std::string& directory : kRefused) {
    struct stat st;
    if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    SCOPED_TRACE(directory);
    int code = RootCode(directory);
    EXPECT_TRUE(code == kRefusedRuntimeDirectory || code == kRefusedKernelFileSystem) << code;
  }
  // /dev/shm and /run/lock hold tmpfs or plain directories, never a kernel
  // file system: only the runtime rule refuses them.
  for (const char* directory : {"/dev/shm", "/run/lock", "/var/run"}) {
    struct stat st;
    if (stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    SCOPED_TRACE(directory);
    EXPECT_EQ(RootCode(directory), kRefusedRuntimeDirectory);
  }
  EXPECT_EQ(RootCode(temp.path), 0);
  EXPECT_EQ(RootCode("/run/../tmp"), 0);
}

// Mounts below /run and bind mounts of /run or of a part of it elsewhere
// are refused by what they are. Run in a mount namespace of its own, with a
// tmpfs of its own on /run, so that a fault could never reach this
// machine's runtime state.
TEST(PurgeRootTest, MountsBelowAndBindMountsOfRunAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  TempDir temp("fegaus-root-");
  const std::string& t = temp.path;
  for (const char* name : {"/run-bind", "/lock-bind", "/user-bind", "/scratch"}) MakeDir(t + name);
  MakeOldFile(t + "/scratch/old");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing here may return into the test framework: report by exit code.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(77);
    }
    if (mount("fegaus-run", "/run", "tmpfs", 0, nullptr) != 0) _exit(77);
    if (mkdir("/run/lock", 0755) != 0 || mkdir("/run/user", 0755) != 0 ||
        mkdir("/run/user/0", 0700) != 0 ||
        mount("fegaus-user", "/run/user/0", "tmpfs", 0, nullptr) != 0) {
      _exit(10);
    }
    MakeOldFile("/run/old");
    MakeOldFile("/run/lock/old");
    MakeOldFile("/run/user/0/old");
    if (mount("/run", (t + "/run-bind").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("/run/lock", (t + "/lock-bind").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount("/run/user/0", (t + "/user-bind").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(11);
    }
    const std::string kRefused[] = {"/run",          "/run/lock",          "/run/user/0",
                                    t + "/run-bind", t + "/run-bind/lock", t + "/lock-bind",
                                    t + "/user-bind"};
    for (const std::string& directory : kRefused) {
      if (RootCode(directory) != kRefusedRuntimeDirectory) _exit(12);
    }
    if (RootCode(t + "/scratch") != 0) _exit(13);
    // A pass says why in place of the entries, and deletes nothing.
    CaptureConsoleOutput(false, 80, 25, false);
    PurgeCounts counts;
    if (PurgeDirectory(t + "/user-bind/*.*", Settings(), counts) != kRefusedRuntimeDirectory) {
      _exit(14);
    }
    std::string output = TakeCapturedOutput();
    if (output != "Verzeichnis " + t + "/user-bind gehört zum Laufzeitzustand des Systems " +
                      "(/run, /dev, /sys, /proc) und wird nie bereinigt\n") {
      _exit(15);
    }
    struct stat st;
    for (const char* path : {"/run/old", "/run/lock/old", "/run/user/0/old"}) {
      if (lstat(path, &st) != 0) _exit(16);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(t + "/scratch/old"));
}

// Without /proc (a bare chroot, a minimal container) the mount table cannot
// tell devtmpfs from tmpfs: every tmpfs is refused then, /dev first of all.
// Run in a mount namespace of its own, with /proc hidden under an empty
// tmpfs.
TEST(OpenPurgeRootTest, TmpfsIsRefusedWhereProcCannotTellItFromDev) {
  if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  TempDir temp("fegaus-root-");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing here may return into the test framework: report by exit code.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      _exit(77);
    }
    if (mount("scratch", temp.path.c_str(), "tmpfs", 0, nullptr) != 0) _exit(77);
    if (RootCode(temp.path) != 0) _exit(10);  // told apart while /proc is there
    if (mount("hidden", "/proc", "tmpfs", 0, nullptr) != 0) _exit(77);
    if (RootCode(temp.path) != kRefusedUnknownTmpfs) _exit(11);
    struct stat dev;
    struct stat root;
    if (stat("/dev", &dev) == 0 && stat("/", &root) == 0 && dev.st_dev != root.st_dev) {
      int code = RootCode("/dev");
      if (code != kRefusedUnknownTmpfs && code != kRefusedKernelFileSystem) _exit(12);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(OpenPurgeRootTest, FollowsOnlyLinksOfRootOrOfTheProgramsUser) {
  uid_t uid;
  gid_t gid;
  if (!OtherUser(uid, gid) || geteuid() != 0) GTEST_SKIP() << "needs root and a user nobody";
  TempDir temp("fegaus-root-");
  MakeDir(temp.path + "/target");
  ASSERT_EQ(symlink("target", (temp.path + "/own").c_str()), 0);
  ASSERT_EQ(symlink("target", (temp.path + "/planted").c_str()), 0);
  ASSERT_EQ(lchown((temp.path + "/planted").c_str(), uid, gid), 0);
  ASSERT_EQ(symlink("planted", (temp.path + "/own-to-planted").c_str()), 0);
  EXPECT_EQ(RootCode(temp.path + "/own"), 0);
  EXPECT_EQ(RootCode(temp.path + "/planted"), kRefusedForeignLink);
  EXPECT_EQ(RootCode(temp.path + "/planted/."), kRefusedForeignLink);
  EXPECT_EQ(RootCode(temp.path + "/own-to-planted"), kRefusedForeignLink);
}

// The root is opened afresh for every pass: a directory replaced by a link
// to "/" after one pass is refused at the next. Run in a private root, so
// that a fault could never reach this machine's own.
TEST(PurgeRootTest, ADirectoryReplacedByALinkToTheRootIsRefusedAtTheNextPass) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  TempDir temp("fegaus-chroot-");
  MakeOldFile(temp.path + "/canary");
  MakeDir(temp.path + "/scratch");
  MakeOldFile(temp.path + "/scratch/old");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nothing here may return into the test framework: report by exit code.
    if (chroot(temp.path.c_str()) != 0 || chdir("/") != 0) _exit(10);
    CaptureConsoleOutput(false, 80, 25, false);
    PurgeCounts counts;
    if (PurgeDirectory("/scratch/*.*", Settings(), counts) != 0) _exit(11);
    struct stat st;
    if (lstat("/scratch/old", &st) == 0) _exit(12);
    if (rename("/scratch", "/gone") != 0 || symlink("/", "/scratch") != 0) _exit(13);
    if (PurgeDirectory("/scratch/*.*", Settings(), counts) != kRefusedFileSystemRoot) _exit(14);
    if (lstat("/canary", &st) != 0) _exit(15);
    std::string output = TakeCapturedOutput();
    if (output.find("Verzeichnis /scratch ist die Wurzel des Dateisystems") == std::string::npos) {
      _exit(16);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(temp.path + "/canary"));
}

// Fills `dir` with `count` files whose names make a listing of many chunks.
void MakeManyFiles(const std::string& dir, int count) {
  for (int i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/a-rather-long-file-name-to-fill-chunks-%05d", i);
    MakeOldFile(dir + name);
  }
}

TEST(SearchPlaceTest, ADirectoryMovedAwayIsListedNoFurther) {
  constexpr int kFiles = 3000;  // some 170 KiB of records: several chunks
  TempDir temp("fegaus-place-");
  MakeDir(temp.path + "/tree");
  MakeDir(temp.path + "/tree/sub");
  MakeDir(temp.path + "/away");
  MakeManyFiles(temp.path + "/tree/sub", kFiles);

  // A subdirectory, entered through its parent's listing.
  SearchEntry parent;
  int result = FindFirstEntry(temp.path + "/tree/sub*", kSearchAll, parent);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(parent.name, "sub");
  SearchEntry sub;
  ASSERT_EQ(FindFirstEntryIn(parent, kSearchAll, sub), 0);
  ASSERT_EQ(rename((temp.path + "/tree/sub").c_str(), (temp.path + "/away/sub").c_str()), 0);
  int delivered = 1;
  while (FindNextEntry(sub) == 0) ++delivered;
  EXPECT_LT(delivered, kFiles / 2) << "the listing ended at the end of its chunk";
  CloseSearch(sub);
  CloseSearch(parent);

  // The root of a search itself.
  SearchEntry root;
  ASSERT_EQ(FindFirstEntry(temp.path + "/away/sub/*.*", kSearchAll, root), 0);
  ASSERT_EQ(rename((temp.path + "/away/sub").c_str(), (temp.path + "/tree/sub").c_str()), 0);
  delivered = 1;
  while (FindNextEntry(root) == 0) ++delivered;
  EXPECT_LT(delivered, kFiles / 2);
  CloseSearch(root);

  // Left in place, every entry is delivered.
  SearchEntry whole;
  ASSERT_EQ(FindFirstEntry(temp.path + "/tree/sub/*.*", kSearchAll, whole), 0);
  delivered = 1;
  while (FindNextEntry(whole) == 0) ++delivered;
  EXPECT_EQ(delivered, kFiles + 2);  // "." and ".." too
  CloseSearch(whole);
}

}  // namespace
