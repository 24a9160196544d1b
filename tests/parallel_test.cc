// A pass on several threads against a pass on one, on the same random trees:
// the same lines in the same order, the same survivors, the same directory
// times and counts, for real passes and dry runs.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/day_value.h"
#include "purge/purge.h"
#include "test_tree.h"

namespace {

const DayValue kCutoff = DateToDayValue(2001, 3, 15);
const int64_t kOld = LocalSeconds(2000, 6, 1, 12, 0, 0);
const int64_t kNew = LocalSeconds(2001, 6, 1, 12, 0, 0);

// Makes a random tree below `root`, the same for the same seed: old and new
// files, read-only and hidden ones, links, old directories with mixed
// contents, wholly old and wholly new subtrees, and hidden and read-only old
// directories (which a pass lists but never enters). Times are set
// afterwards, deepest first, so that making the tree does not change them.
struct RandomTree {
  std::mt19937 random;
  std::vector<std::pair<std::string, int64_t>> times;  // set after all is made
  std::vector<std::pair<std::string, mode_t>> modes;   // likewise, for directories

  explicit RandomTree(unsigned seed) : random(seed) {}

  int Pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); }

  void File(const std::string& path, bool old, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string bytes(static_cast<size_t>(Pick(3000)), 'x');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    times.emplace_back(path, old ? kOld : kNew);
  }

  // `kind`: 0 old with mixed contents, 1 wholly old, 2 wholly new, 3 new
  // with mixed contents.
  void Directory(const std::string& path, int kind, int depth) {
    int entries = 4 + Pick(depth == 0 ? 40 : 25);
    for (int i = 0; i < entries; ++i) {
      bool old = kind == 1 || (kind != 2 && Pick(2) == 0);
      // Appended, not "e" + std::to_string(i): GCC 12 at -O3 takes the
      // insertion at the front for an overlapping copy (-Wrestrict).
      std::string name = "e";
      name += std::to_string(i);
      int what = Pick(20);
      if (what < 4 && depth < 4) {
        int sub_kind = kind == 1 ? 1 : kind == 2 ? 2 : Pick(4);
        MakeDir(path + "/" + name);
        Directory(path + "/" + name, sub_kind, depth + 1);
        times.emplace_back(path + "/" + name, sub_kind <= 1 ? kOld : kNew);
      } else if (what == 4) {
        File(path + "/" + name, old, 0444);
      } else if (what == 5) {
        File(path + "/." + name, old, 0644);
      } else if (what == 6) {
        ASSERT_EQ(symlink("/etc/passwd", (path + "/" + name).c_str()), 0);
        times.emplace_back(path + "/" + name, old ? kOld : kNew);
      } else if (what == 7 && depth < 4) {
        // Never entered: a hidden old directory and a read-only one.
        std::string hidden = path + "/." + name;
        MakeDir(hidden);
        File(hidden + "/f", true, 0644);
        times.emplace_back(hidden, kOld);
        MakeDir(path + "/r" + name);
        File(path + "/r" + name + "/f", true, 0644);
        times.emplace_back(path + "/r" + name, kOld);
        modes.emplace_back(path + "/r" + name, 0555);
      } else {
        File(path + "/" + name, old, 0644);
      }
    }
  }

  void Make(const std::string& root) {
    Directory(root, 0, 0);
    for (auto& [path, mode] : modes) ASSERT_EQ(chmod(path.c_str(), mode), 0);
    for (auto it = times.rbegin(); it != times.rend(); ++it) SetTimes(it->first, it->second);
    SetTimes(root, kOld);
  }
};

// Everything left below `root`: path, type and mode, size, and for
// directories both times (nanoseconds included).
std::vector<std::string> Survivors(const std::string& root) {
  std::vector<std::string> found;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string relative = pending.back();
    pending.pop_back();
    struct stat st;
    EXPECT_EQ(lstat((root + relative).c_str(), &st), 0);
    // Each part appended in turn (as in `name` above, for GCC 12's -Wrestrict).
    std::string line = relative;
    for (const std::string& part :
         {std::to_string(st.st_mode), std::to_string(S_ISDIR(st.st_mode) ? 0 : st.st_size),
          std::to_string(st.st_mtim.tv_sec)}) {
      line += ' ';
      line += part;
    }
    line += '.';
    line += std::to_string(st.st_mtim.tv_nsec);
    if (S_ISDIR(st.st_mode)) {
      line += ' ';
      line += std::to_string(st.st_atim.tv_sec);
      line += '.';
      line += std::to_string(st.st_atim.tv_nsec);
      if (DIR* dir = opendir((root + relative).c_str())) {
        while (struct dirent* entry = readdir(dir)) {
          if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) {
            pending.push_back(relative + "/" + entry->d_name);
          }
        }
        closedir(dir);
      }
    }
    found.push_back(line);
  }
  std::sort(found.begin(), found.end());
  return found;
}

struct PassResult {
  std::string output;
  std::vector<std::string> survivors;
  PurgeCounts counts;
  int column = 0;
  int row = 0;
};

// Lets `make` make a tree at `root`, purges it on `jobs` threads and
// removes what is left, so that the next pass finds the same tree at the
// same path and its lines compare as they are.
PassResult PurgeTree(unsigned jobs, const std::string& root, const std::function<void()>& make,
                     bool dry_run = false, bool terminal = false, size_t held_limit = 0,
                     bool quiet = false) {
  PassResult result;
  make();
  CaptureConsoleOutput(terminal, 80, 25, terminal);
  PassSettings settings;
  settings.cutoff = kCutoff;
  settings.dry_run = dry_run;
  settings.jobs = jobs;
  settings.held_output_limit = held_limit;
  settings.quiet = quiet;
  PurgeDirectory(root + "/*.*", settings, result.counts);
  result.output = TakeCapturedOutput();
  result.column = CursorColumn();
  result.row = CursorRow();
  result.survivors = Survivors(root);
  RemoveTree(root);
  return result;
}

// The random tree of `seed`, purged on `jobs` threads.
PassResult PurgeOn(unsigned jobs, unsigned seed, const std::string& root, bool dry_run,
                   bool terminal, size_t held_limit = 0, bool quiet = false) {
  auto make = [&] {
    MakeDir(root);
    RandomTree tree(seed);
    tree.Make(root);
  };
  return PurgeTree(jobs, root, make, dry_run, terminal, held_limit, quiet);
}

void ExpectSamePass(const PassResult& one, const PassResult& several) {
  EXPECT_EQ(one.output, several.output);
  EXPECT_EQ(one.survivors, several.survivors);
  EXPECT_EQ(one.counts.files_deleted, several.counts.files_deleted);
  EXPECT_EQ(one.counts.bytes_deleted, several.counts.bytes_deleted);
  EXPECT_EQ(one.counts.directories_removed, several.counts.directories_removed);
  EXPECT_EQ(one.counts.not_deleted, several.counts.not_deleted);
  EXPECT_EQ(one.column, several.column);
  EXPECT_EQ(one.row, several.row);
}

TEST(ParallelPassTest, SeveralThreadsPassAsOneDoes) {
  TempDir temp("fegaus-par-");
  std::string root = temp.path + "/tree";
  struct Case {
    unsigned seed;
    unsigned jobs;
    bool dry_run;
    bool terminal;
    size_t held_limit = 0;
    bool quiet = false;  // a directory's line comes once it is removed
  };
  const Case kCases[] = {
      {1, 2, false, false},
      {2, 4, false, true},
      {3, 8, false, false},
      {4, 2, true, false},
      {5, 8, true, true},
      {6, 0, false, false},
      // Threads held up by the output at every line: they take up work
      // that comes before theirs, or wait, and never for ever.
      {7, 3, false, false, 1},
      {8, 8, true, true, 1},
      {10, 4, false, true, 200},
      {11, 4, false, false, 0, true},
      {12, 8, true, true, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + ", " + std::to_string(c.jobs) + " threads" +
                 (c.dry_run ? ", dry run" : "") + (c.terminal ? ", terminal" : "") +
                 (c.held_limit ? ", held output limit " + std::to_string(c.held_limit) : "") +
                 (c.quiet ? ", quiet" : ""));
    PassResult one = PurgeOn(1, c.seed, root, c.dry_run, c.terminal, 0, c.quiet);
    PassResult several =
        PurgeOn(c.jobs, c.seed, root, c.dry_run, c.terminal, c.held_limit, c.quiet);
    ExpectSamePass(one, several);
    if (c.dry_run) {
      // The dry run's lines are those of the real pass.
      EXPECT_EQ(several.output, PurgeOn(1, c.seed, root, false, c.terminal, 0, c.quiet).output);
    }
    // The tree must give the pass something to do of every kind.
    EXPECT_GT(one.counts.files_deleted, 100u);
    EXPECT_GT(one.counts.directories_removed, 5u);
    EXPECT_GT(one.counts.not_deleted, 5u);
  }
}

// Many small old directories, each handed over as soon as a thread is idle:
// the pieces of output are put together in the order of the lines however
// the threads finish.
TEST(ParallelPassTest, ManyHandOversKeepTheOrder) {
  TempDir temp("fegaus-par-");
  std::string root = temp.path + "/tree";
  auto make = [&] {
    MakeDir(root);
    std::vector<std::string> directories;
    for (int i = 0; i < 60; ++i) {
      std::string dir = root + "/d" + std::to_string(i);
      MakeDir(dir);
      for (int j = 0; j < 3; ++j) {
        std::string sub = dir + "/s" + std::to_string(j);
        MakeDir(sub);
        int fd = open((sub + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        close(fd);
        SetTimes(sub + "/f", kOld);
        // Every third one keeps a new file, so it stays and says so.
        if ((i + j) % 3 == 0) {
          fd = open((sub + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          close(fd);
          SetTimes(sub + "/new", kNew);
        }
        directories.push_back(sub);
      }
      directories.push_back(dir);
    }
    for (const std::string& dir : directories) SetTimes(dir, kOld);
    SetTimes(root, kOld);
  };
  PassResult one = PurgeTree(1, root, make);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectSamePass(one, PurgeTree(3, root, make));
  }
}

// A chain of old directories, each handed on to the next idle thread: every
// level waits for the one below it, until the limit of waiting directories
// makes one thread go on in depth itself. Nothing is lost on the way.
TEST(ParallelPassTest, ADeepChainPassesAsOnOneThread) {
  TempDir temp("fegaus-par-");
  std::string root = temp.path + "/tree";
  constexpr int kDepth = 600;
  auto make = [&] {
    MakeDir(root);
    std::vector<std::string> chain;
    std::string path = root;
    for (int level = 0; level < kDepth; ++level) {
      path += "/d";
      MakeDir(path);
      chain.push_back(path);
    }
    int fd = open((path + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
    SetTimes(path + "/f", kOld);
    // Halfway down a new file stays, and with it every directory above.
    fd = open((chain[kDepth / 2] + "/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    close(fd);
    SetTimes(chain[kDepth / 2] + "/new", kNew);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) SetTimes(*it, kOld);
    SetTimes(root, kOld);
  };
  PassResult one = PurgeTree(1, root, make);
  EXPECT_EQ(one.survivors.size(), static_cast<size_t>(kDepth / 2 + 3));  // root, chain, new file
  ExpectSamePass(one, PurgeTree(4, root, make));
}

// One huge directory beside a deep chain and small directories, with kept
// entries among them (new, read-only, hidden directories): the lines of
// every number of threads are those of one, also when the threads are held
// up by the output at every line and set their walks aside for earlier
// work.
TEST(ParallelPassTest, AHugeDirectoryBesideADeepChainPassesAsOnOneThread) {
  TempDir temp("fegaus-par-");
  std::string root = temp.path + "/tree";
  auto file = [](const std::string& path, int64_t time, mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
    close(fd);
    SetTimes(path, time);
  };
  auto make = [&] {
    MakeDir(root);
    std::vector<std::string> directories;
    std::string huge = root + "/huge";
    MakeDir(huge);
    for (int i = 0; i < 3000; ++i) {
      std::string name = huge + "/f";
      name += std::to_string(i);
      file(name, i % 97 == 0 ? kNew : kOld, i % 89 == 0 ? 0444 : 0644);
      if (i % 500 == 0) {
        // Subdirectories in the huge one, handed over while it is listed.
        std::string sub = huge + "/s";
        sub += std::to_string(i);
        MakeDir(sub);
        for (int j = 0; j < 20; ++j) file(sub + "/g" + std::to_string(j), j == 7 ? kNew : kOld);
        directories.push_back(sub);
      }
    }
    directories.push_back(huge);
    std::string path = root + "/chain";
    std::vector<std::string> chain;
    for (int level = 0; level < 150; ++level) {
      MakeDir(path);
      file(path + "/x", kOld);
      chain.push_back(path);
      path += "/d";
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) directories.push_back(*it);
    MakeDir(root + "/.hidden");
    file(root + "/.hidden/f", kOld);
    directories.push_back(root + "/.hidden");
    for (int i = 0; i < 30; ++i) {
      std::string small = root + "/small" + std::to_string(i);
      MakeDir(small);
      file(small + "/a", kOld);
      file(small + "/b", i % 4 == 0 ? kNew : kOld);
      directories.push_back(small);
    }
    for (const std::string& dir : directories) SetTimes(dir, kOld);
    SetTimes(root, kOld);
  };
  PassResult one = PurgeTree(1, root, make);
  EXPECT_GT(one.counts.files_deleted, 2900u);
  EXPECT_GT(one.counts.not_deleted, 30u);
  const struct {
    unsigned jobs;
    size_t held_limit;
  } kCases[] = {{2, 0}, {16, 0}, {64, 0}, {3, 1}, {16, 1}, {8, 300}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " threads, held output limit " +
                 std::to_string(c.held_limit));
    ExpectSamePass(one, PurgeTree(c.jobs, root, make, false, false, c.held_limit));
  }
}

}  // namespace
