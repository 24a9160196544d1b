#include "purge/purge.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/day_value.h"
#include "purge/rules.h"
#include "test_tree.h"

namespace {

// Every pass here cuts off at 15 March 2001; "old" entries are dated
// 1 June 2000, and anything created by the test without a date is new.
const DayValue kCutoff = DateToDayValue(2001, 3, 15);

// A pass with the tests' cut-off and nothing else chosen.
PassSettings Settings() {
  PassSettings settings;
  settings.cutoff = kCutoff;
  return settings;
}
const int64_t kOld = LocalSeconds(2000, 6, 1, 12, 0, 0);
const char kOldDate[] = "01.06.2000";
const char kMessage[] = "Verzeichnis kann noch nicht gelöscht werden";

int64_t ModifySeconds(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

void MakeFile(const std::string& path, int64_t seconds = -1, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  if (seconds >= 0) SetTimes(path, seconds);
}

std::string RunPurge(const std::string& mask, PurgeCounts* counts = nullptr,
                     const PassSettings& settings = Settings()) {
  CaptureConsoleOutput(false, 80, 25, false);
  PurgeCounts own;
  PurgeDirectory(mask, settings, counts ? *counts : own);
  return TakeCapturedOutput();
}

// Sets the access and the modification time of `path` apart.
void SetAccessAndModify(const std::string& path, int64_t access, int64_t modify) {
  struct timespec times[2] = {{access, 0}, {modify, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

int64_t AccessSeconds(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_atim.tv_sec : -1;
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  EXPECT_EQ(start, output.size()) << "output ends inside a line";
  return lines;
}

std::vector<std::string> SortedLines(const std::string& output) {
  std::vector<std::string> lines = Lines(output);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string FileLine(const std::string& name, const std::string& path,
                     const std::string& date = kOldDate) {
  return date + "    " + name + "   " + path + "  ";
}

std::string DirLine(const std::string& name, const std::string& path) {
  return std::string(kOldDate) + "    " + name + "   " + path + "   " + "  (Unterverzeichnis)";
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (struct dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(stream);
  return names;
}

int OpenDescriptors() { return static_cast<int>(Names("/proc/self/fd").size()); }

TEST(PurgeTest, OldMeansDatedBeforeTheCutoffDate) {
  static const struct {
    const char* name;
    int64_t seconds;
    const char* date;  // nullptr: not old, stays without a line
  } kCases[] = {
      {"cutoff_midnight", LocalSeconds(2001, 3, 15, 0, 0, 0), nullptr},
      {"cutoff_evening", LocalSeconds(2001, 3, 15, 23, 59, 59), nullptr},
      {"before_last_stamp", LocalSeconds(2001, 3, 14, 23, 59, 58), "14.03.2001"},
      {"before_last_second", LocalSeconds(2001, 3, 14, 23, 59, 59), "14.03.2001"},
      {"before_midnight", LocalSeconds(2001, 3, 14, 0, 0, 0), "14.03.2001"},
      {"long_before", LocalSeconds(1970, 1, 2, 0, 0, 0), "01.01.1980"},
  };
  TempDir temp("fg");
  std::vector<std::string> expected;
  for (const auto& c : kCases) {
    MakeFile(temp.path + "/" + c.name, c.seconds);
    if (c.date) expected.push_back(FileLine(c.name, temp.path + "/" + c.name, c.date));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedLines(RunPurge(temp.path + "/*.*")), expected);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(temp.path + "/" + c.name), c.date == nullptr);
  }
}

TEST(PurgeTest, LineBytesAndColours) {
  static const struct {
    bool terminal;
    const char* subdirectory_color;
    const char* text_color;
    const char* line_end;
  } kCases[] = {
      {false, "", "", "\n"},
      {true, "\x1b[0;40;1;31m", "\x1b[0;40;37m", "\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.terminal);
    TempDir temp("fg");
    MakeDir(temp.path + "/sub");
    MakeFile(temp.path + "/sub/f", kOld);
    SetTimes(temp.path + "/sub", kOld);
    CaptureConsoleOutput(c.terminal, 250, 25, c.terminal);
    PurgeCounts counts;
    PurgeDirectory(temp.path + "/*.*", Settings(), counts);
    std::string path = temp.path + "/sub";
    EXPECT_EQ(TakeCapturedOutput(), std::string(c.subdirectory_color) + "01.06.2000    sub   " +
                                        path + "     (Unterverzeichnis)" + c.line_end +
                                        c.text_color + "01.06.2000    f   " + path + "/f  " +
                                        c.text_color + c.line_end);
  }
}

TEST(PurgeTest, NewSubdirectoryIsNotEntered) {
  TempDir temp("fg");
  MakeDir(temp.path + "/new");
  MakeFile(temp.path + "/new/old", kOld);
  EXPECT_EQ(RunPurge(temp.path + "/*.*"), "");
  EXPECT_TRUE(Exists(temp.path + "/new/old"));
}

TEST(PurgeTest, OldSubdirectoriesHoldingANewFileStayWithTheirOldTimes) {
  TempDir temp("fg");
  std::string sub = temp.path + "/sub";
  std::string deep = sub + "/deep";
  MakeDir(sub);
  MakeDir(deep);
  MakeFile(deep + "/old", kOld);
  MakeFile(deep + "/new");
  SetTimes(deep, kOld);
  SetTimes(sub, kOld);
  std::vector<std::string> expected = {DirLine("sub", sub), DirLine("deep", deep),
                                       FileLine("old", deep + "/old"), kMessage, kMessage};
  EXPECT_EQ(Lines(RunPurge(temp.path + "/*.*")), expected);
  EXPECT_EQ(Names(deep), std::set<std::string>{"new"});
  EXPECT_EQ(ModifySeconds(deep), kOld);
  EXPECT_EQ(ModifySeconds(sub), kOld);
  // Still old, so the next pass shows the subdirectories again.
  expected = {DirLine("sub", sub), DirLine("deep", deep), kMessage, kMessage};
  EXPECT_EQ(Lines(RunPurge(temp.path + "/*.*")), expected);
}

TEST(PurgeTest, OldSubdirectoriesWithOnlyOldContentsAreRemoved) {
  TempDir temp("fg");
  std::string sub = temp.path + "/sub";
  std::string deep = sub + "/deep";
  MakeDir(sub);
  MakeDir(deep);
  MakeFile(deep + "/old", kOld);
  SetTimes(deep, kOld);
  SetTimes(sub, kOld);
  SetTimes(temp.path, kOld);
  std::vector<std::string> expected = {DirLine("sub", sub), DirLine("deep", deep),
                                       FileLine("old", deep + "/old")};
  EXPECT_EQ(Lines(RunPurge(temp.path + "/*.*")), expected);
  // The root is never removed, and keeps its times.
  EXPECT_EQ(Names(temp.path), std::set<std::string>{});
  EXPECT_EQ(ModifySeconds(temp.path), kOld);
  EXPECT_EQ(RunPurge(temp.path + "/*.*"), "");
}

TEST(PurgeTest, HiddenAndReadOnlyDirectoriesAreHandledAsFiles) {
  static const struct {
    const char* name;
    mode_t mode;
  } kCases[] = {{".x", 0755}, {"ro", 0555}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir temp("fg");
    std::string dir = temp.path + "/" + c.name;
    MakeDir(dir);
    MakeFile(dir + "/old", kOld);
    SetTimes(dir, kOld);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    std::vector<std::string> expected = {FileLine(c.name, dir) + "(nicht gelöscht: Verzeichnis)"};
    EXPECT_EQ(Lines(RunPurge(temp.path + "/*.*")), expected);
    EXPECT_TRUE(Exists(dir + "/old"));
  }
}

// --enter-hidden and --delete-read-only: an old git clone (a hidden
// directory holding read-only packs) goes only with both. A dry run shows
// the lines and counts of the real pass that follows it.
TEST(PurgeTest, HiddenAndReadOnlyEntriesGoWhereTheRulesSaySo) {
  // Deleting inside a read-only directory needs root (CAP_DAC_OVERRIDE).
  bool root = geteuid() == 0;
  static const struct {
    const char* name;
    mode_t mode;        // 0: a file (0644 or 0444 by `read_only`)
    const char* child;  // a file inside, nullptr for none
    mode_t child_mode;
    bool gone[4];  // with no option, --enter-hidden, --delete-read-only, both
  } kCases[] = {
      {".git", 0755, "pack", 0444, {false, false, false, true}},
      {".cache", 0755, "f", 0644, {false, true, false, true}},
      {"ro", 0555, "f", 0644, {false, false, true, true}},
      {".hro", 0555, "f", 0644, {false, false, false, true}},
      {"locked", 0, nullptr, 0444, {false, false, true, true}},
      {".dotfile", 0, nullptr, 0644, {true, true, true, true}},
  };
  for (int rule = 0; rule < 4; ++rule) {
    PassSettings rules = Settings();
    rules.enter_hidden = (rule & 1) != 0;
    rules.delete_read_only = (rule & 2) != 0;
    SCOPED_TRACE(rule);
    TempDir temp("fg");
    for (const auto& c : kCases) {
      std::string path = temp.path + "/" + c.name;
      if (c.mode == 0) {
        MakeFile(path, kOld, c.child_mode);
        continue;
      }
      MakeDir(path);
      if (c.child != nullptr && (root || c.mode & S_IWUSR)) {
        MakeFile(path + "/" + c.child, kOld, c.child_mode);
      }
      SetTimes(path, kOld);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    PurgeCounts simulated;
    PassSettings dry_run = rules;
    dry_run.dry_run = true;
    std::string dry_output = RunPurge(temp.path + "/*.*", &simulated, dry_run);
    PurgeCounts counts;
    std::string output = RunPurge(temp.path + "/*.*", &counts, rules);
    EXPECT_EQ(dry_output, output);
    EXPECT_EQ(simulated.files_deleted, counts.files_deleted);
    EXPECT_EQ(simulated.directories_removed, counts.directories_removed);
    EXPECT_EQ(simulated.not_deleted, counts.not_deleted);
    EXPECT_EQ(counts.failed, 0u) << output;
    for (const auto& c : kCases) {
      EXPECT_EQ(Exists(temp.path + "/" + c.name), !c.gone[rule]) << c.name << "\n" << output;
    }
  }
}

TEST(PurgeTest, ReadOnlyFileIsListedOnEveryPassAndKept) {
  TempDir temp("fg");
  MakeFile(temp.path + "/locked", kOld, 0444);
  std::vector<std::string> expected = {FileLine("locked", temp.path + "/locked") +
                                       "(nicht gelöscht: schreibgeschützt)"};
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Lines(RunPurge(temp.path + "/*.*")), expected);
    EXPECT_TRUE(Exists(temp.path + "/locked"));
  }
}

// Sets or clears the immutable flag of a directory; false where the file
// system or the process's capabilities do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// Every entry here is old. What stays says why on its line, and a dry run
// writes exactly the lines and counts of the real pass.
TEST(PurgeTest, EntriesThatStaySayWhyOnTheirLines) {
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "dry run" : "real pass");
    TempDir temp("fg");
    std::string root = temp.path;
    std::vector<std::string> expected;
    std::vector<std::string> staying;
    std::vector<std::string> skipped;
    auto expect = [&](const std::string& name, const char* reason) {
      std::string path = root + "/" + name;
      SetTimes(path, kOld);
      expected.push_back(FileLine(name, path) +
                         (reason ? std::string("(nicht gelöscht: ") + reason + ")" : ""));
      if (reason) staying.push_back(path);
    };
    MakeFile(root + "/plain", kOld);
    ASSERT_EQ(truncate((root + "/plain").c_str(), 1500), 0);
    expect("plain", nullptr);
    MakeFile(root + "/locked", kOld, 0444);
    expect("locked", "schreibgeschützt");
    MakeDir(root + "/.hidden");
    MakeFile(root + "/.hidden/inside", kOld);
    expect(".hidden", "Verzeichnis");
    if (mknod((root + "/device").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) {
      expect("device", "Gerätedatei");
    } else {
      skipped.push_back(std::string("device node (mknod: ") + strerror(errno) + ")");
    }
    int bound = BindSocket(root + "/socket");  // bound now: changed since the boot
    ASSERT_GE(bound, 0);
    expect("socket", "in Gebrauch");
    // A file in a directory that root may not write to: immutable.
    std::string guarded = root + "/guarded";
    MakeDir(guarded);
    MakeFile(guarded + "/file", kOld);
    SetTimes(guarded, kOld);
    bool immutable = SetImmutable(guarded, true);
    if (immutable) {
      expected.push_back(DirLine("guarded", guarded));
      expected.push_back(FileLine("file", guarded + "/file") +
                         "(nicht gelöscht: keine Berechtigung)");
      expected.push_back(kMessage);
      staying.push_back(guarded + "/file");
    } else {
      skipped.push_back(std::string("immutable directory (chattr +i: ") + strerror(errno) + ")");
      ASSERT_EQ(unlink((guarded + "/file").c_str()), 0);
      ASSERT_EQ(rmdir(guarded.c_str()), 0);
    }
    SetTimes(root, kOld);

    PassSettings settings = Settings();
    settings.dry_run = dry_run;
    PurgeCounts counts;
    std::string output = RunPurge(root + "/*.*", &counts, settings);
    if (immutable) SetImmutable(guarded, false);
    close(bound);

    // Lines of one directory come in the listing's order; the guarded
    // subdirectory's lines stay together in theirs.
    std::vector<std::string> lines = Lines(output);
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected);
    if (immutable) {
      auto dir_line = std::find(lines.begin(), lines.end(), DirLine("guarded", guarded));
      ASSERT_LE(dir_line + 3, lines.end());
      EXPECT_EQ(dir_line[2], kMessage);
    }
    for (const std::string& path : staying) EXPECT_TRUE(Exists(path)) << path;
    EXPECT_EQ(Exists(root + "/plain"), dry_run);
    EXPECT_EQ(counts.files_deleted, 1u);
    EXPECT_EQ(counts.bytes_deleted, 1500u);
    EXPECT_EQ(counts.directories_removed, 0u);
    // The immutable directory and the file in it are failures, not entries
    // that stay by rule.
    EXPECT_EQ(counts.not_deleted, staying.size() - (immutable ? 1 : 0));
    EXPECT_EQ(counts.failed, immutable ? 2u : 0u);
    for (const std::string& what : skipped) {
      std::cout << "[  SKIPPED ] this case only: " << what << "\n";
    }
  }
}

TEST(PurgeTest, CountsWhatIsGone) {
  TempDir temp("fg");
  std::string root = temp.path;
  MakeDir(root + "/sub");
  MakeDir(root + "/sub/deep");
  MakeFile(root + "/sub/deep/a", kOld);
  ASSERT_EQ(truncate((root + "/sub/deep/a").c_str(), 1000), 0);
  SetTimes(root + "/sub/deep/a", kOld);
  MakeFile(root + "/sub/b", kOld);
  ASSERT_EQ(truncate((root + "/sub/b").c_str(), 24), 0);
  SetTimes(root + "/sub/b", kOld);
  ASSERT_EQ(symlink("/nonexistent", (root + "/link").c_str()), 0);
  SetTimes(root + "/link", kOld);
  MakeDir(root + "/kept");
  MakeFile(root + "/kept/new");
  MakeFile(root + "/kept/old", kOld);
  MakeFile(root + "/new");
  SetTimes(root + "/sub/deep", kOld);
  SetTimes(root + "/sub", kOld);
  SetTimes(root + "/kept", kOld);
  PurgeCounts counts;
  RunPurge(root + "/*.*", &counts);
  EXPECT_EQ(counts.files_deleted, 4u);  // a, b, the link, kept/old
  EXPECT_EQ(counts.bytes_deleted, 1000u + 24u + strlen("/nonexistent"));
  EXPECT_EQ(counts.directories_removed, 2u);  // sub, deep
  EXPECT_EQ(counts.not_deleted, 1u);          // kept
  EXPECT_EQ(Names(root), (std::set<std::string>{"kept", "new"}));
}

// A chain of old directories with the longest names: every line stays short,
// so the output grows with the depth, not with its square.
TEST(PurgeTest, DeepChainOfLongNamesWritesLittle) {
  constexpr int kDepth = 2000;
  TempDir temp("fg");
  std::string tree = temp.path + "/tree";
  MakeDir(tree);
  const std::string name(255, 'x');
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct timespec old[2] = {{kOld, 0}, {kOld, 0}};
  std::vector<int> chain = {fd};
  for (int level = 1; level <= kDepth; ++level) {
    ASSERT_EQ(mkdirat(chain.back(), name.c_str(), 0755), 0) << level;
    int child = openat(chain.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0) << level;
    chain.push_back(child);
  }
  // Dated old from the bottom up, once every directory is complete.
  for (size_t i = chain.size(); i-- > 1;) {
    ASSERT_EQ(futimens(chain[i], old), 0);
    close(chain[i]);
  }
  close(fd);
  std::string output = RunPurge(tree + "/*.*");
  std::vector<std::string> lines = Lines(output);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kDepth));
  EXPECT_LT(output.size(), 20u * 1000 * 1000);
  size_t longest = 0;
  for (const std::string& line : lines) longest = std::max(longest, line.size());
  EXPECT_LE(longest, 10 + 4 + 255 + 3 + 4096 + 5 + 18u);
  EXPECT_EQ(Names(tree), std::set<std::string>{});
}

TEST(PurgeTest, MaskWithoutDirectoryPurgesTheCurrentDirectory) {
  TempDir temp("fg");
  MakeFile(temp.path + "/f", kOld);
  MakeDir(temp.path + "/s");
  MakeFile(temp.path + "/s/g", kOld);
  SetTimes(temp.path + "/s", kOld);
  int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir(temp.path.c_str()), 0);
  std::string output = RunPurge("*.*");
  EXPECT_EQ(fchdir(saved), 0);
  close(saved);
  std::vector<std::string> expected = {FileLine("f", "f"), DirLine("s", "s"), FileLine("g", "s/g")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedLines(output), expected);
  EXPECT_EQ(Names(temp.path), std::set<std::string>{});
}

TEST(PurgeTest, AwkwardNamesAreDeletedAndShownWithoutControlBytes) {
  static const char* const kNames[] = {"with blank",      " leading",  "line\nbreak", "esc\x1b[2Jx",
                                       "bad\xff\xfeutf8", "tab\there", "bell\a",      "del\x7f"};
  TempDir temp("fg");
  for (const char* name : kNames) MakeFile(temp.path + "/" + name, kOld);
  std::string output = RunPurge(temp.path + "/*.*");
  EXPECT_EQ(Lines(output).size(), std::size(kNames));
  std::string raw;  // control bytes other than the line ends, and bytes no UTF-8 text holds
  for (unsigned char byte : output) {
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f || byte >= 0xfe)
      raw += std::to_string(byte) + " ";
  }
  EXPECT_EQ(raw, "");
  EXPECT_EQ(Names(temp.path), std::set<std::string>{});
}

// A right-to-left override would show "invoice\u202Etxt.exe" as
// "invoiceexe.txt", and the rest of its line turned round.
TEST(PurgeTest, BidirectionalControlsInANameAreShownEscaped) {
  TempDir temp("fg");
  const std::string name = "invoice\u202Etxt.exe";
  MakeFile(temp.path + "/" + name, kOld);
  std::string output = RunPurge(temp.path + "/*.*");
  std::vector<std::string> expected = {
      FileLine("invoice\\xe2\\x80\\xaetxt.exe", temp.path + "/invoice\\xe2\\x80\\xaetxt.exe")};
  EXPECT_EQ(Lines(output), expected);
  EXPECT_EQ(output.find("\u202E"), std::string::npos);
  EXPECT_FALSE(Exists(temp.path + "/" + name));
}

TEST(PurgeTest, SymbolicLinkIsDeletedAsALinkAndNeverFollowed) {
  TempDir temp("fg");
  std::string tree = temp.path + "/tree";
  std::string outside = temp.path + "/outside";
  MakeDir(tree);
  MakeDir(outside);
  MakeFile(outside + "/old", kOld);
  MakeDir(outside + "/sub");
  MakeFile(outside + "/sub/old", kOld);
  SetTimes(outside + "/sub", kOld);
  SetTimes(outside, kOld);
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
  SetTimes(tree + "/link", kOld);
  std::vector<std::string> expected = {FileLine("link", tree + "/link")};
  EXPECT_EQ(Lines(RunPurge(tree + "/*.*")), expected);
  EXPECT_FALSE(Exists(tree + "/link"));
  EXPECT_TRUE(Exists(outside + "/old"));
  EXPECT_TRUE(Exists(outside + "/sub/old"));
}

// Another thread keeps exchanging an old subdirectory with an old symbolic
// link to a directory outside the tree while passes run.
TEST(PurgeTest, SwappingASubdirectoryForALinkNeverReachesOutside) {
  TempDir temp("fg");
  std::string tree = temp.path + "/tree";
  std::string outside = temp.path + "/outside";
  MakeDir(tree);
  MakeDir(outside);
  for (int i = 0; i < 20; ++i) MakeFile(outside + "/keep" + std::to_string(i), kOld);
  MakeDir(tree + "/sub");
  MakeFile(tree + "/sub/new");  // keeps "sub" from being removed
  auto make_link = [&](const std::string& name) {
    if (symlink(outside.c_str(), (tree + "/" + name).c_str()) == 0) {
      struct timespec times[2] = {{kOld, 0}, {kOld, 0}};
      utimensat(AT_FDCWD, (tree + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  };
  make_link("swap");
  std::atomic<long> exchanges{0};
  for (int pass = 0; pass < 300; ++pass) {
    // Fresh old files for the pass to delete, made while nothing is swapped.
    std::string sub = Exists(tree + "/sub/new") ? tree + "/sub" : tree + "/swap";
    for (int i = 0; i < 10; ++i) MakeFile(sub + "/old" + std::to_string(i), kOld);
    SetTimes(sub, kOld);
    std::atomic<bool> stop{false};
    std::thread racer([&] {
      while (!stop) {
        if (renameat2(AT_FDCWD, (tree + "/sub").c_str(), AT_FDCWD, (tree + "/swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
          ++exchanges;
        } else if (errno == ENOENT) {
          // The pass deleted the link (as a link): put a new one in its place.
          if (!Exists(tree + "/sub")) make_link("sub");
          if (!Exists(tree + "/swap")) make_link("swap");
        }
      }
    });
    RunPurge(tree + "/*.*");
    stop = true;
    racer.join();
    ASSERT_EQ(Names(outside).size(), 20u) << "pass " << pass;
    if (!Exists(tree + "/sub")) make_link("sub");
    if (!Exists(tree + "/swap")) make_link("swap");
  }
  EXPECT_GT(exchanges.load(), 0);
}

// A file system mounted inside the tree: an own tmpfs, and a bind mount of
// a directory of the same file system (same device, another mount).
TEST(PurgeTest, MountedDirectoryIsNeitherEnteredNorRemoved) {
  static const struct {
    const char* label;
    bool bind;
  } kCases[] = {{"tmpfs", false}, {"bind mount", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir temp("fg");
    std::string tree = temp.path + "/tree";
    std::string point = tree + "/mnt";
    std::string source = temp.path + "/source";
    MakeDir(tree);
    MakeDir(point);
    MakeDir(source);
    int mounted = c.bind ? mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr)
                         : mount("fegaus-test", point.c_str(), "tmpfs", 0, "mode=0755");
    if (mounted != 0 && (errno == EPERM || errno == EACCES)) {
      GTEST_SKIP() << "mounting needs CAP_SYS_ADMIN: " << strerror(errno);
    }
    ASSERT_EQ(mounted, 0) << strerror(errno);
    MakeFile(point + "/old", kOld);
    SetTimes(point, kOld);
    std::vector<std::string> expected = {DirLine("mnt", point), kMessage};
    EXPECT_EQ(Lines(RunPurge(tree + "/*.*")), expected);
    EXPECT_TRUE(Exists(point + "/old"));
    EXPECT_EQ(umount2(point.c_str(), MNT_DETACH), 0);
    EXPECT_TRUE(Exists(point));
  }
}

constexpr int kChainDepth = 5000;

// Builds tree/d/d/.../d, `kChainDepth` directories deep, everything old, with
// an old file "f" in every directory. Works through descriptors, since the
// deeper paths are longer than any path the kernel accepts.
void MakeChain(const std::string& tree) {
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct timespec old[2] = {{kOld, 0}, {kOld, 0}};
  for (int level = 1; level <= kChainDepth; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
    int child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(child, 0) << level;
    int file = openat(child, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0) << level;
    ASSERT_EQ(futimens(file, old), 0);
    close(file);
    ASSERT_EQ(futimens(fd, old), 0);  // its contents are complete now
    close(fd);
    fd = child;
  }
  ASSERT_EQ(futimens(fd, old), 0);
  close(fd);
}

// For each level of the chain below `tree`, whether its file "f" is still
// there; stops where the chain ends.
std::vector<bool> FilesLeftInChain(const std::string& tree) {
  std::vector<bool> left;
  int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int child; fd >= 0 && (child = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
       fd = child) {
    close(fd);
    left.push_back(faccessat(child, "f", F_OK, AT_SYMLINK_NOFOLLOW) == 0);
  }
  if (fd >= 0) close(fd);
  return left;
}

TEST(PurgeTest, ChainDeeperThanAnyPathIsPurgedWithoutCrashing) {
  TempDir temp("fg");
  std::string tree = temp.path + "/tree";
  MakeDir(tree);
  MakeChain(tree);
  int descriptors = OpenDescriptors();
  std::vector<std::string> lines = Lines(RunPurge(tree + "/*.*"));
  EXPECT_EQ(OpenDescriptors(), descriptors);
  ASSERT_EQ(lines.size(), 2u * kChainDepth);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kMessage), 0);
  // The deepest file's path, far beyond 10000 characters, shows its
  // beginning and its end.
  std::string deepest = tree;
  for (int level = 1; level <= kChainDepth; ++level) deepest += "/d";
  EXPECT_GT(deepest.size(), 10000u);
  std::string shown =
      deepest.substr(0, 2048) + "…" + deepest.substr(deepest.size() + 2 - 2045) + "/f";
  EXPECT_NE(std::find(lines.begin(), lines.end(), FileLine("f", shown)), lines.end());
  EXPECT_EQ(Names(tree), std::set<std::string>{});
}

// With few descriptors the pass reaches only the upper part of the chain:
// it purges what it reaches and leaves the rest as it was.
TEST(PurgeTest, ChainDeeperThanTheDescriptorLimitKeepsWhatCannotBeReached) {
  constexpr rlim_t kLimit = 200;
  TempDir temp("fg");
  std::string tree = temp.path + "/tree";
  MakeDir(tree);
  MakeChain(tree);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit = {kLimit, kLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    CaptureConsoleOutput(false, 80, 25, false);
    PurgeCounts counts;
    PurgeDirectory(tree + "/*.*", Settings(), counts);
    std::string output = TakeCapturedOutput();
    _exit(output.find(kMessage) != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the pass crashed";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<bool> left = FilesLeftInChain(tree);
  ASSERT_EQ(left.size(), static_cast<size_t>(kChainDepth));
  size_t reached = std::find(left.begin(), left.end(), true) - left.begin();
  EXPECT_GT(reached, 100u);
  EXPECT_LT(reached, kLimit);
  EXPECT_EQ(std::count(left.begin(), left.end(), true), kChainDepth - static_cast<long>(reached));
}

// What an unpacked archive looks like: old last-write times (and here old
// access times too), but every change time is now. Which entries go depends
// on the times chosen.
TEST(PurgeTest, AgeByChoosesTheTimesThatMustAllBeOld) {
  const int64_t kNew = time(nullptr);
  static const struct {
    const char* letters;
    bool file_access_new;  // the file was read since it was unpacked
    bool file_deleted;
    bool dir_entered;
  } kCases[] = {
      {"mM", false, true, true},  {"m", false, true, true},      {"M", false, true, true},
      {"am", true, false, true},  {"mM", true, true, true},      {"cmM", false, false, true},
      {"mC", false, true, false}, {"acmAM", false, false, true}, {"aA", false, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.letters);
    unsigned age_by = 0;
    ASSERT_TRUE(ParseAgeBy(c.letters, age_by));
    TempDir temp("fg");
    std::string file = temp.path + "/file";
    std::string dir = temp.path + "/dir";
    MakeFile(file);
    SetAccessAndModify(file, c.file_access_new ? kNew : kOld, kOld);
    MakeDir(dir);
    MakeFile(dir + "/inner");
    SetAccessAndModify(dir + "/inner", kOld, kOld);
    SetAccessAndModify(dir, kOld, kOld);
    PassSettings rules = Settings();
    rules.age_by = age_by;
    std::string output = RunPurge(temp.path + "/*.*", nullptr, rules);
    EXPECT_EQ(!Exists(file), c.file_deleted) << output;
    EXPECT_EQ(output.find(DirLine("dir", dir)) != std::string::npos, c.dir_entered) << output;
    // The line shows the last-write date whatever the choice.
    if (c.file_deleted) {
      EXPECT_NE(output.find(FileLine("file", file)), std::string::npos);
    }
  }
  static const char* const kRefused[] = {"", "x", "mMb", "m M", "-m"};
  for (const char* letters : kRefused) {
    unsigned age_by = kAgeByDefault;
    EXPECT_FALSE(ParseAgeBy(letters, age_by)) << letters;
  }
}

// A directory that stays keeps its old access and last-write times, so that
// it is old again for the next pass when those are the times chosen.
TEST(PurgeTest, ADirectoryThatStaysIsOldAgainByItsAccessAndWriteTimes) {
  TempDir temp("fg");
  std::string dir = temp.path + "/dir";
  MakeDir(dir);
  MakeFile(dir + "/new");
  MakeFile(dir + "/old", kOld);
  SetAccessAndModify(dir, kOld, kOld);
  PassSettings rules = Settings();
  ASSERT_TRUE(ParseAgeBy("amAM", rules.age_by));
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    std::string output = RunPurge(temp.path + "/*.*", nullptr, rules);
    EXPECT_NE(output.find(DirLine("dir", dir)), std::string::npos) << output;
    EXPECT_EQ(AccessSeconds(dir), kOld);
    EXPECT_EQ(ModifySeconds(dir), kOld);
  }
  EXPECT_FALSE(Exists(dir + "/old"));
  EXPECT_TRUE(Exists(dir + "/new"));
}

// A directory that another process holds with flock (shared or exclusive)
// is neither entered nor removed. flock locks belong to open files, so a
// second open of the directory here stands for the other program.
TEST(PurgeTest, ALockedDirectoryIsNeitherEnteredNorRemoved) {
  for (int kind : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(kind == LOCK_SH ? "shared" : "exclusive");
    TempDir temp("fg");
    std::string dir = temp.path + "/held";
    MakeDir(dir);
    MakeFile(dir + "/old", kOld);
    SetTimes(dir, kOld);
    int holder = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, kind), 0);
    PurgeCounts counts;
    EXPECT_EQ(Lines(RunPurge(temp.path + "/*.*", &counts)),
              std::vector<std::string>{DirLine("held", dir) + "  (nicht gelöscht: gesperrt)"});
    EXPECT_TRUE(Exists(dir + "/old"));
    EXPECT_EQ(counts.not_deleted, 1u);
    EXPECT_EQ(counts.failed, 0u);
    close(holder);
    RunPurge(temp.path + "/*.*");
    EXPECT_FALSE(Exists(dir)) << "removed once the lock is gone";
  }
}

// A Unix socket that a program has bound stays; one that nothing is bound to
// any more is deleted like a file.
TEST(PurgeTest, ABoundSocketStaysAndAStaleOneIsDeleted) {
  TempDir temp("fg");
  std::string bound = temp.path + "/bound";
  std::string stale = temp.path + "/stale";
  int listening = BindSocket(bound);
  ASSERT_GE(listening, 0);
  int closed = BindSocket(stale);
  ASSERT_GE(closed, 0);
  close(closed);
  SetTimes(bound, kOld);
  SetTimes(stale, kOld);
  std::vector<std::string> expected = {FileLine("bound", bound) + "(nicht gelöscht: in Gebrauch)",
                                       FileLine("stale", stale)};
  EXPECT_EQ(SortedLines(RunPurge(temp.path + "/*.*")), expected);
  EXPECT_TRUE(Exists(bound));
  EXPECT_FALSE(Exists(stale));
  close(listening);
}

// A bound socket is known as bound however the path it was bound by was
// spelled: through a symbolic link, with "./" or "//" in it. The socket and
// the directory holding it stay.
TEST(PurgeTest, ASocketBoundByAnySpellingOfItsPathStays) {
  static const struct {
    const char* label;
    const char* bound_as;  // below the temporary directory
    const char* purged;    // the directory purged, below it
  } kCases[] = {
      {"symbolic link", "/link/vdir/s.sock", "/link"},
      {"dot", "/real/./vdir/s.sock", "/real"},
      {"double slash", "/real//vdir/s.sock", "/real"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir temp("fg");
    std::string real = temp.path + "/real";
    MakeDir(real);
    MakeDir(real + "/vdir");
    ASSERT_EQ(symlink(real.c_str(), (temp.path + "/link").c_str()), 0);
    int bound = BindSocket(temp.path + c.bound_as);
    ASSERT_GE(bound, 0) << strerror(errno);
    SetTimes(real + "/vdir/s.sock", kOld);
    SetTimes(real + "/vdir", kOld);
    std::string purged = temp.path + c.purged;
    PurgeCounts counts;
    std::vector<std::string> lines = Lines(RunPurge(purged + "/*.*", &counts));
    EXPECT_TRUE(Exists(real + "/vdir/s.sock"));
    EXPECT_TRUE(Exists(real + "/vdir"));
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  FileLine("s.sock", purged + "/vdir/s.sock") + "(nicht gelöscht: in Gebrauch)"),
        lines.end());
    EXPECT_EQ(counts.files_deleted, 0u);
    EXPECT_EQ(counts.directories_removed, 0u);
    close(bound);
  }
}

// fsck needs lost+found at the top of a file system: root's, directly in
// the purge root, is passed over without a line. Anywhere else, or another
// user's, it is a directory like any other.
TEST(PurgeTest, RootsLostAndFoundInThePurgeRootIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "a lost+found of root needs root";
  TempDir temp("fg");
  MakeDir(temp.path + "/lost+found", 0700);
  MakeDir(temp.path + "/sub");
  MakeDir(temp.path + "/sub/lost+found", 0700);
  SetTimes(temp.path + "/sub/lost+found", kOld);
  SetTimes(temp.path + "/sub", kOld);
  SetTimes(temp.path + "/lost+found", kOld);
  std::vector<std::string> expected = {
      DirLine("lost+found", temp.path + "/sub/lost+found"),
      DirLine("sub", temp.path + "/sub"),
  };
  EXPECT_EQ(SortedLines(RunPurge(temp.path + "/*.*")), expected);
  EXPECT_TRUE(Exists(temp.path + "/lost+found"));
  EXPECT_FALSE(Exists(temp.path + "/sub"));
  ASSERT_EQ(chown((temp.path + "/lost+found").c_str(), 65534, 65534), 0);
  RunPurge(temp.path + "/*.*");
  EXPECT_FALSE(Exists(temp.path + "/lost+found")) << "another user's is no fsck directory";
}

// A quiet pass shows the entries deleted and the deletions that failed, not
// what stays by rule; a subdirectory's line comes once it is removed, below
// its contents. A second pass over the same tree writes nothing.
TEST(PurgeTest, AQuietPassShowsOnlyDeletionsAndFailures) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    TempDir temp("fg");
    std::string root = temp.path;
    MakeFile(root + "/gone", kOld);
    MakeFile(root + "/readonly", kOld, 0444);
    MakeDir(root + "/.hidden");
    SetTimes(root + "/.hidden", kOld);
    MakeDir(root + "/mixed");
    MakeFile(root + "/mixed/new");
    MakeFile(root + "/mixed/old", kOld);
    SetTimes(root + "/mixed", kOld);
    MakeDir(root + "/whole");
    MakeFile(root + "/whole/a", kOld);
    SetTimes(root + "/whole", kOld);
    int bound = BindSocket(root + "/socket");
    ASSERT_GE(bound, 0);
    SetTimes(root + "/socket", kOld);
    SetTimes(root, kOld);
    PassSettings rules = Settings();
    rules.quiet = true;
    rules.jobs = jobs;
    std::vector<std::string> lines = Lines(RunPurge(root + "/*.*", nullptr, rules));
    std::string second = RunPurge(root + "/*.*", nullptr, rules);
    close(bound);
    std::vector<std::string> sorted = lines;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected = {
        FileLine("a", root + "/whole/a"), FileLine("gone", root + "/gone"),
        FileLine("old", root + "/mixed/old"), DirLine("whole", root + "/whole")};
    EXPECT_EQ(sorted, expected);
    auto whole = std::find(lines.begin(), lines.end(), DirLine("whole", root + "/whole"));
    ASSERT_NE(whole, lines.begin());
    EXPECT_EQ(whole[-1], FileLine("a", root + "/whole/a"));
    EXPECT_EQ(second, "");
  }
}

// In the journal each line carries its priority: a deletion and an entry
// that stays by rule are information, an entry that a failure kept a
// warning; on one thread and on several alike.
TEST(PurgeTest, JournalLinesCarryTheirPriority) {
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    TempDir temp("fg");
    std::string root = temp.path;
    MakeFile(root + "/gone", kOld);
    MakeDir(root + "/mixed");
    MakeFile(root + "/mixed/new");
    SetTimes(root + "/mixed", kOld);
    std::string guarded = root + "/guarded";
    MakeDir(guarded);
    MakeFile(guarded + "/file", kOld);
    SetTimes(guarded, kOld);
    bool immutable = SetImmutable(guarded, true);
    SetTimes(root, kOld);
    PassSettings settings = Settings();
    settings.jobs = jobs;
    CaptureConsoleOutput(false, 80, 25, false, true);
    PurgeCounts counts;
    PurgeDirectory(root + "/*.*", settings, counts);
    std::vector<std::string> lines = SortedLines(TakeCapturedOutput());
    if (immutable) SetImmutable(guarded, false);
    std::vector<std::string> expected = {"<6>" + DirLine("mixed", root + "/mixed"),
                                         "<6>" + FileLine("gone", root + "/gone"),
                                         std::string("<6>") + kMessage};
    if (immutable) {
      expected.push_back("<6>" + DirLine("guarded", guarded));
      expected.push_back("<4>" + FileLine("file", guarded + "/file") +
                         "(nicht gelöscht: keine Berechtigung)");
      expected.push_back(std::string("<4>") + kMessage);
    } else {
      // Without the immutable flag the guarded file goes like any other.
      expected.push_back("<6>" + DirLine("guarded", guarded));
      expected.push_back("<6>" + FileLine("file", guarded + "/file"));
      std::cout << "[  SKIPPED ] the failed deletion: chattr +i: " << strerror(errno) << "\n";
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
  }
}

// A pass on two threads over many old subdirectories (each with an old
// file), open for lending to one other process: lends a subdirectory out
// as soon as the pass offers one, runs `with_lent` on it while the pass
// waits for it, and returns what the pass ended with ("" for no error).
// `lent` is left empty when the pass ended before it offered one.
std::string RunPassLendingOne(const std::string& root, LentDirectory& lent,
                              const std::function<void(Lending&)>& with_lent) {
  for (int d = 0; d < 200; ++d) {
    std::string directory = root + "/d" + std::to_string(d);
    MakeDir(directory);
    MakeFile(directory + "/f", kOld);
    SetTimes(directory, kOld);
  }
  SetTimes(root, kOld);
  std::shared_ptr<Lending> lending = StartLending(1);
  CountAskingForWork(*lending, 1);
  PassSettings settings = Settings();
  settings.jobs = 2;
  settings.lending = lending.get();
  CaptureConsoleOutput(false, 80, 25, false);
  std::string error;
  std::atomic<bool> ended{false};
  std::thread pass([&] {
    try {
      PurgeCounts counts;
      PurgeDirectory(root + "/*.*", settings, counts);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    ended.store(true);
  });
  bool lent_out = false;
  while (!ended.load() && !(lent_out = LendDirectory(*lending, lent))) std::this_thread::yield();
  if (lent_out) with_lent(*lending);
  pass.join();
  TakeCapturedOutput();
  if (!lent_out) lent = LentDirectory{};
  return error;
}

// Where a subdirectory lent to another process was listed, an error ended
// that pass: the lender's pass ends with it too, as with an error of one of
// its own threads, and the subdirectory stays. The pass may end as soon as
// the subdirectory is back (here at once, as it ends after the error).
TEST(PurgeTest, AnErrorWhereALentSubdirectoryWasListedEndsThePass) {
  TempDir temp("fg");
  LentDirectory lent;
  std::string error = RunPassLendingOne(temp.path, lent, [&lent](Lending& lending) {
    LentOutcome outcome;
    outcome.reopened = true;
    outcome.stays = true;
    outcome.error = "std::bad_alloc";
    EndLent(lending, lent.id, outcome);
  });
  ASSERT_FALSE(lent.path.empty());
  EXPECT_EQ("std::bad_alloc", error);
  EXPECT_TRUE(Exists(temp.path + "/" + lent.path.back()));
}

// An error elsewhere stops a pass open for lending after the entries at
// hand, without an error of its own: the subdirectory lent out stays, and
// an error that comes back with it is still the pass's. A pass opened for
// the lending after the stop ends before it deletes anything.
TEST(PurgeTest, APassOpenForLendingIsStoppedByAnErrorElsewhere) {
  for (bool error_comes_back : {false, true}) {
    SCOPED_TRACE(error_comes_back);
    TempDir temp("fg");
    LentDirectory lent;
    bool failed_before = true;
    bool failed_after = false;
    std::string error = RunPassLendingOne(temp.path, lent, [&](Lending& lending) {
      failed_before = LendingPassFailed(lending);
      StopLendingPass(lending);
      failed_after = LendingPassFailed(lending);
      LentOutcome outcome;
      outcome.reopened = true;
      outcome.stays = true;
      if (error_comes_back) outcome.error = "elsewhere";
      EndLent(lending, lent.id, outcome);
    });
    ASSERT_FALSE(lent.path.empty());
    EXPECT_FALSE(failed_before);
    EXPECT_TRUE(failed_after);
    EXPECT_EQ(error_comes_back ? "elsewhere" : "", error);
    EXPECT_TRUE(Exists(temp.path + "/" + lent.path.back()));
  }

  TempDir temp("fg");
  std::string root = temp.path;
  MakeDir(root + "/d");
  MakeFile(root + "/d/f", kOld);
  MakeFile(root + "/f", kOld);
  SetTimes(root + "/d", kOld);
  std::shared_ptr<Lending> lending = StartLending(1);
  StopLendingPass(*lending);
  PassSettings settings = Settings();
  settings.jobs = 2;
  settings.lending = lending.get();
  CaptureConsoleOutput(false, 80, 25, false);
  PurgeCounts counts;
  PurgeDirectory(root + "/*.*", settings, counts);
  TakeCapturedOutput();
  EXPECT_TRUE(Exists(root + "/f"));
  EXPECT_TRUE(Exists(root + "/d/f"));
  EXPECT_EQ(0u, counts.files_deleted);
}

// A huge directory whose names are lent to another process in batches
// (here a thread that lists them as that process would, sending their
// lines back when it is done): the lines, what is left, and the times put
// back on the directories that stay are those of a pass on one thread, in
// the purge's root (whose lost+found stays) and below it, quiet or not.
TEST(PurgeTest, HugeDirectoriesLentInBatchesPassAsOnOneThread) {
  TempDir temp("fg");
  std::string root = temp.path + "/root";
  auto build = [&root] {
    MakeDir(root);
    MakeDir(root + "/lost+found");
    MakeDir(root + "/wide");
    for (int i = 0; i < 3000; ++i) {
      char name[16];
      snprintf(name, sizeof name, "%04d", i);
      MakeFile(root + "/r" + name, kOld);
      MakeFile(root + "/wide/w" + name, kOld);
    }
    MakeFile(root + "/r1500-young");
    MakeFile(root + "/wide/w1500-young");
    MakeDir(root + "/wide/w1501-dir");
    MakeFile(root + "/wide/w1501-dir/in", kOld);
    SetTimes(root + "/wide/w1501-dir", kOld);
    SetTimes(root + "/lost+found", kOld);
    SetTimes(root + "/wide", kOld);
    SetTimes(root, kOld);
  };
  auto left = [&root] {
    std::vector<std::string> names;
    for (const std::string& name : {std::string(""), std::string("/wide")}) {
      DIR* dir = opendir((root + name).c_str());
      while (struct dirent* entry = readdir(dir)) names.push_back(name + "/" + entry->d_name);
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    names.push_back(std::to_string(ModifySeconds(root)));
    names.push_back(std::to_string(ModifySeconds(root + "/wide")));
    return names;
  };
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    PassSettings settings = Settings();
    settings.quiet = quiet;
    build();
    settings.jobs = 1;
    std::string want = RunPurge(root + "/*.*", nullptr, settings);
    std::vector<std::string> want_left = left();
    EXPECT_EQ(want_left.back(), std::to_string(kOld));
    RemoveTree(root);

    // Whether a batch is taken before its walk comes to its names is a
    // race that a walk on a fast disk mostly wins: tried until one is.
    int batches = 0;
    for (int attempt = 0; attempt < 50 && batches == 0; ++attempt) {
      build();
      std::shared_ptr<Lending> lending = StartLending(1);
      CountAskingForWork(*lending, 1);
      settings.jobs = 2;
      settings.lending = lending.get();
      CaptureConsoleOutput(false, 80, 25, false);
      std::atomic<bool> ended{false};
      std::thread pass([&] {
        PurgeCounts counts;
        PurgeDirectory(root + "/*.*", settings, counts);
        ended.store(true);
      });
      // Each item lent is listed on a thread of its own, as a process
      // would, while this one asks for the next.
      std::vector<std::thread> takers;
      while (!ended.load()) {
        auto lent = std::make_shared<LentDirectory>();
        if (!LendDirectory(*lending, *lent)) {
          std::this_thread::yield();
          continue;
        }
        if (lent->batch) ++batches;
        takers.emplace_back([&, lent] {
          PassSettings taker = settings;
          taker.cutoff = lent->cutoff;
          taker.lending = nullptr;
          ForwardedLines lines;
          lines.most = size_t{1} << 30;
          LentOutcome outcome;
          PurgeLentDirectory(root + "/*.*", taker, *lent, lines, outcome);
          std::string text = TakeForwardedLines(lines, lines.most);
          while (!TakeLentLines(*lending, lent->id, text)) std::this_thread::yield();
          EndLent(*lending, lent->id, outcome);
        });
      }
      for (std::thread& taker : takers) taker.join();
      pass.join();
      EXPECT_EQ(want, TakeCapturedOutput());
      EXPECT_EQ(want_left, left());
      RemoveTree(root);
    }
    EXPECT_GT(batches, 0);
  }
}

}  // namespace
