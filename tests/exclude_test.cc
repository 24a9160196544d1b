// Names that a pass leaves alone (PassSettings::excluded), at every depth.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/day_value.h"
#include "purge/purge.h"
#include "purge/rules.h"
#include "test_tree.h"

namespace {

// More than nine months lie between kOld and this day, so age alone would have the old entries
// deleted. What survives a real pass here does so because of the exclusions.
const DayValue kCutoff = DateToDayValue(2001, 3, 15);
const int64_t kOld = LocalSeconds(2000, 6, 1, 12, 0, 0);
const char kMessage[] = "Verzeichnis kann noch nicht gelöscht werden";

// Returns void because ASSERT_GE leaves the function with a plain return. The times are set after
// the file is closed, as the last change to it.
void MakeOldFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  close(fd);
  SetTimes(path, kOld);
}

// Every path below `root`, relative to it, sorted.
std::vector<std::string> Tree(const std::string& root, const std::string& relative = "") {
  std::vector<std::string> paths;
  DIR* stream = opendir((root + "/" + relative).c_str());
  if (stream == nullptr) return paths;
  while (struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    // Following these two would send the recursion round in circles.
    if (name == "." || name == "..") continue;
    std::string path = relative.empty() ? name : relative + "/" + name;
    paths.push_back(path);
    // A symbolic link has another type, so it is listed but not followed.
    if (entry->d_type == DT_DIR) {
      // The paths come back relative to `root` already, since `path` goes down as the prefix.
      std::vector<std::string> below = Tree(root, path);
      paths.insert(paths.end(), below.begin(), below.end());
    }
  }
  closedir(stream);
  // Sorted again at each level, so the outermost call returns one order for the whole tree,
  // whatever order readdir gave.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Runs one pass over the whole content of `root` and returns what it printed. Capturing has to
// start before the purge. Settings and counts are fresh for each call, so a dry run leaves nothing
// behind in them for the real one.
std::string Pass(const std::string& root, bool dry_run, std::vector<std::string> excluded) {
  PassSettings settings;
  settings.cutoff = kCutoff;
  settings.dry_run = dry_run;
  settings.excluded = std::move(excluded);
  CaptureConsoleOutput(false, 80, 25, false);
  PurgeCounts counts;
  PurgeDirectory(root + "/*.*", settings, counts);
  return TakeCapturedOutput();
}

// A /tmp as a desktop machine leaves it, everything dated long ago.
void MakeTmpLikeTree(const std::string& root) {
  // Parents come before their subdirectories, since each is made singly.
  for (const char* dir :
       {"/systemd-private-1a2b-colord.service-XyZ", "/systemd-private-1a2b-colord.service-XyZ/tmp",
        "/.X11-unix", "/.ICE-unix", "/build", "/build/sub", "/app"}) {
    MakeDir(root + dir);
  }
  for (const char* file :
       {"/systemd-private-1a2b-colord.service-XyZ/tmp/state", "/.X1-lock", "/.X11-unix/X1",
        "/old.txt", "/.old-lock", "/build/a.o", "/build/sub/b.o", "/app/data", "/app/.X9-lock"}) {
    MakeOldFile(root + file);
  }
  // Making an entry gives its directory a new time, so the directories are dated last, after the
  // files are in place.
  for (const char* dir :
       {"/systemd-private-1a2b-colord.service-XyZ/tmp", "/systemd-private-1a2b-colord.service-XyZ",
        "/.X11-unix", "/.ICE-unix", "/build/sub", "/build", "/app"}) {
    SetTimes(root + dir, kOld);
  }
}

TEST(ExcludeTest, ExcludedNamesAreNeitherShownDeletedNorEnteredAtAnyDepth) {
  TempDir temp("fgx");
  MakeTmpLikeTree(temp.path);
  const std::vector<std::string> excluded = {"systemd-private-*", ".X*-lock", ".*-unix"};
  // The dry run has to come first, because the real pass changes the tree that both must describe
  // alike.
  std::vector<std::string> before = Tree(temp.path);
  std::string dry = Pass(temp.path, true, excluded);
  EXPECT_EQ(Tree(temp.path), before) << "a dry run deletes nothing";
  std::string real = Pass(temp.path, false, excluded);
  // "app" holds an excluded lock file, so it stays, and the dry run says so
  // exactly as the real pass does.
  EXPECT_EQ(dry, real);
  // The message comes straight after the last file shown: nothing is printed for the lock file
  // that keeps "app" from being removed.
  EXPECT_NE(real.find("/app/data  \n" + std::string(kMessage) + "\n"), std::string::npos) << real;
  // "state" matches no pattern itself. It stays out of the output because the directory above it
  // is not entered.
  for (const char* hidden :
       {"systemd-private", "X1-lock", "X9-lock", "X11-unix", "ICE-unix", "state"}) {
    EXPECT_EQ(real.find(hidden), std::string::npos) << hidden << " shown:\n" << real;
  }
  // ".X*-lock" asks for an X after the dot, so this lock file is an ordinary old file.
  EXPECT_NE(real.find("/.old-lock  \n"), std::string::npos) << "not excluded: deleted as before";
  // "build" is gone with everything below it, while "app" has lost "data" and keeps just the
  // excluded file.
  EXPECT_EQ(Tree(temp.path), (std::vector<std::string>{
                                 ".ICE-unix",
                                 ".X1-lock",
                                 ".X11-unix",
                                 ".X11-unix/X1",
                                 "app",
                                 "app/.X9-lock",
                                 "systemd-private-1a2b-colord.service-XyZ",
                                 "systemd-private-1a2b-colord.service-XyZ/tmp",
                                 "systemd-private-1a2b-colord.service-XyZ/tmp/state",
                             }));
}

TEST(ExcludeTest, PatternsFollowTheShellButLetAStarMatchALeadingDot) {
  static const struct {
    const char* pattern;
    const char* name;
    bool excluded;
  } kCases[] = {
      {"*", ".hidden", true},
      {"?X1-lock", ".X1-lock", true},
      {".X*-lock", ".X1-lock", true},
      {".X*-lock", ".X1-lockfile", false},
      {"*.tmp", "a.TMP", false},  // case counts
      {"[ab]*", "b1", true},
      {"[!ab]*", "b1", false},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"keep", "keep", true},
      {"keep", "keeper", false},
      // Characters, not bytes.
      {"?.txt", "\xc3\xa4.txt", true},
      {"[[:alpha:]]x", "\xc3\xa4x", true},
      {"?", "\xe2\x82\xac", true},
      {"??", "\xe2\x82\xac", false},
      // A name that is no UTF-8 is matched byte by byte.
      {"?rger", "\xe4rger", true},
      {"*", "\xff\xfe", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.name);
    // A new directory with a single old file for each case: the file is still there, and the
    // output empty, exactly when the pattern excluded it.
    TempDir temp("fgx");
    MakeOldFile(temp.path + "/" + c.name);
    std::string out = Pass(temp.path, false, {c.pattern});
    EXPECT_EQ(Exists(temp.path + "/" + c.name), c.excluded);
    EXPECT_EQ(out.empty(), c.excluded) << out;
  }
}

// The directory's own entries are never excluded, whatever the patterns:
// they are delivered, and passed over as ever.
TEST(ExcludeTest, DotAndDotDotAreNeverExcluded) {
  TempDir temp("fgx");
  PassSettings settings;
  settings.cutoff = kCutoff;
  // As plain patterns both would match "." and "..", so the exemption has to come from IsExcluded.
  settings.excluded = {".*", "*"};
  SearchEntry search;
  ASSERT_EQ(FindFirstEntry(temp.path + "/*.*", kSearchAll, search), 0);
  std::vector<std::string> names = {search.name};
  while (FindNextEntry(search) == 0) names.push_back(search.name);
  CloseSearch(search);
  // The order of a directory listing is not fixed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
  for (const char* name : {".", ".."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsExcluded(settings, name));
  }
  EXPECT_TRUE(IsExcluded(settings, ".x"));
  EXPECT_TRUE(IsExcluded(settings, "x"));
}

}  // namespace
