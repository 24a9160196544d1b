/*
 * Checks the rules that decide whether an entry is entered, left, kept or deleted, first on
 * entries built in memory, then on real ones in a temporary directory. The table tests hand
 * ChooseAction, IsOld and KeepByRule an Entry whose times lie on one side of a fixed cutoff and
 * compare one outcome per row. An outcome of 0 means nothing stands against the deletion or that
 * it succeeded; other values tell which rule kept the entry or which error occurred. The directory
 * tests act on the entry a search currently stands on, so the search stays open until the action
 * is done.
 */
#include "purge/rules.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_tree.h"

namespace {

// Fixed dates keep the tables independent of the day the tests run. kOld lies more than nine
// months before the cutoff and kNew eleven weeks after it, so switching a single time from one to
// the other is enough to change an entry's age.
const DayValue kCutoff = DateToDayValue(2001, 3, 15);
const int64_t kOld = LocalSeconds(2000, 6, 1, 12, 0, 0);
const int64_t kNew = LocalSeconds(2001, 6, 1, 12, 0, 0);

PassSettings Settings() {
  PassSettings settings;
  settings.cutoff = kCutoff;
  return settings;
}

// An entry as a listing delivers it, every time `seconds`.
SearchEntry Entry(const char* name, mode_t mode, uint8_t attribute, int64_t seconds = kOld) {
  // The owner keeps its default, and the lost+found rows rely on that: they expect the treatment
  // of a directory owned by root.
  SearchEntry entry;
  entry.name = name;
  entry.mode = mode;
  entry.attribute = attribute;
  // The stamp and the seconds name the same moment. The tests derive the DayValue from the stamp,
  // while access and change time are judged from their own fields, so a test can make an entry new
  // by one time alone.
  entry.stamp = PackStamp(seconds);
  entry.access_seconds = seconds;
  entry.change_seconds = seconds;
  entry.modify_seconds = seconds;
  return entry;
}

// The new ".." expects kPassOver and not kLeave, so the dot names are recognised before the age is
// judged. A directory that may not be entered gets kDelete, but that does not remove it:
// KeepByRule answers kKeptDirectory for the same entry.
TEST(RulesTest, ChoosesWhatBecomesOfAnEntry) {
  constexpr unsigned kHidden = 1, kReadOnly = 2;
  using enum EntryAction;
  const struct {
    const char* label;
    SearchEntry entry;
    bool in_root;
    // A sum of bits, so 3 sets both choices. A hidden read-only directory needs both to be
    // entered; with kReadOnly alone it still ends as kDelete.
    unsigned chosen;  // enter_hidden, delete_read_only
    EntryAction action;
  } kCases[] = {
      {"old file", Entry("f", S_IFREG | 0644, 0), false, 0, kDelete},
      {"new file", Entry("f", S_IFREG | 0644, 0, kNew), false, 0, kLeave},
      {"old directory", Entry("d", S_IFDIR | 0755, kAttrDirectory), false, 0, kEnter},
      {"new directory", Entry("d", S_IFDIR | 0755, kAttrDirectory, kNew), false, 0, kLeave},
      {".", Entry(".", S_IFDIR | 0755, kAttrDirectory), false, 0, kPassOver},
      {"new ..", Entry("..", S_IFDIR | 0755, kAttrDirectory, kNew), false, 0, kPassOver},
      {"hidden directory", Entry(".d", S_IFDIR | 0755, 0x12), false, 0, kDelete},
      {"hidden directory entered", Entry(".d", S_IFDIR | 0755, 0x12), false, kHidden, kEnter},
      {"read-only directory", Entry("d", S_IFDIR | 0555, 0x11), false, 0, kDelete},
      {"read-only directory entered", Entry("d", S_IFDIR | 0555, 0x11), false, kReadOnly, kEnter},
      {"hidden read-only directory, read-only chosen", Entry(".d", S_IFDIR | 0555, 0x13), false,
       kReadOnly, kDelete},
      {"hidden read-only directory, both chosen", Entry(".d", S_IFDIR | 0555, 0x13), false,
       kHidden | kReadOnly, kEnter},
      {"lost+found in the root", Entry("lost+found", S_IFDIR | 0700, kAttrDirectory), true, 0,
       kLeave},
      {"lost+found deeper", Entry("lost+found", S_IFDIR | 0700, kAttrDirectory), false, 0, kEnter},
      {"a file lost+found in the root", Entry("lost+found", S_IFREG | 0644, 0), true, 0, kDelete},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    PassSettings settings = Settings();
    settings.enter_hidden = (c.chosen & kHidden) != 0;
    settings.delete_read_only = (c.chosen & kReadOnly) != 0;
    DayValue value = StampToDayValue(c.entry.stamp);
    EXPECT_EQ(ChooseAction(settings, c.entry, value, c.in_root), c.action);
  }
  // A lost+found of another owner than root is no file system's.
  SearchEntry foreign = Entry("lost+found", S_IFDIR | 0700, kAttrDirectory);
  foreign.owner = 1000;
  EXPECT_EQ(ChooseAction(Settings(), foreign, StampToDayValue(foreign.stamp), true), kEnter);
}

// Old by every time chosen: a file whose access time is new is young by
// "a", old by the default.
TEST(RulesTest, AnEntryIsOldByEveryTimeChosen) {
  // One new time among the chosen ones makes the entry young. With "acm" and a new change time,
  // access and modification time are old, yet the entry is not; with "m" the new access and change
  // times do not count.
  const struct {
    const char* letters;
    bool access_new;
    bool change_new;
    bool old;
  } kCases[] = {
      {"m", true, true, true},   {"a", true, false, false},  {"a", false, true, true},
      {"c", false, true, false}, {"am", false, false, true}, {"acm", false, true, false},
      {"M", true, true, true},  // a file is judged by its own times: mtime
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.letters);
    PassSettings settings = Settings();
    ASSERT_TRUE(ParseAgeBy(c.letters, settings.age_by));
    SearchEntry entry = Entry("f", S_IFREG | 0644, 0);
    if (c.access_new) entry.access_seconds = kNew;
    if (c.change_new) entry.change_seconds = kNew;
    // The stamp stays at kOld in every row, so the day value passed here is old and only the two
    // fields set above can make the entry young.
    EXPECT_EQ(IsOld(settings, entry, StampToDayValue(entry.stamp)), c.old);
  }
}

// Rows that break two rules at once fix the order of the checks. A read-only directory reports
// kKeptDirectory and a read-only device kKeptReadOnly, so the directory check comes before the
// read-only check, and that one before the device check.
TEST(RulesTest, KeepsWhatMustNotBeDeleted) {
  const struct {
    const char* label;
    SearchEntry entry;
    bool delete_read_only;
    bool sockets_readable;
    int kept;
  } kCases[] = {
      {"file", Entry("f", S_IFREG | 0644, 0), false, true, 0},
      {"read-only file", Entry("f", S_IFREG | 0444, kAttrReadOnly), false, true, kKeptReadOnly},
      {"read-only file, chosen", Entry("f", S_IFREG | 0444, kAttrReadOnly), true, true, 0},
      {"directory as a file", Entry(".d", S_IFDIR | 0755, 0x12), false, true, kKeptDirectory},
      {"read-only directory as a file", Entry(".d", S_IFDIR | 0555, 0x13), false, true,
       kKeptDirectory},
      {"device", Entry("null", S_IFCHR | 0666, kAttrSystem), false, true, kKeptDevice},
      {"read-only device", Entry("null", S_IFBLK | 0444, 0x05), false, true, kKeptReadOnly},
      {"FIFO", Entry("p", S_IFIFO | 0644, kAttrSystem), false, true, 0},
      {"link", Entry("l", S_IFLNK | 0777, 0), false, true, 0},
      {"socket bound by nobody", Entry("s", S_IFSOCK | 0755, kAttrSystem), false, true, 0},
      {"socket, sockets unknown, older than the boot", Entry("s", S_IFSOCK | 0755, kAttrSystem),
       false, false, 0},
      {"socket, sockets unknown, changed since the boot",
       Entry("s", S_IFSOCK | 0755, kAttrSystem, INT32_MAX), false, false, kKeptSocket},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    PassSettings settings = Settings();
    settings.delete_read_only = c.delete_read_only;
    // The sockets as read: none bound, or none to be known.
    BoundSockets sockets;
    // Marking the sockets as already read makes the result depend on the row instead of on the
    // sockets open on the machine running the test.
    sockets.read = true;
    sockets.read_again = true;
    // With a complete list, a socket missing from it is bound by nobody and may go. With an
    // incomplete one the times decide: kOld lies before the boot, while INT32_MAX, a second in
    // January 2038, counts as after it and gives kKeptSocket.
    sockets.files.complete = c.sockets_readable;
    EXPECT_EQ(KeepByRule(settings, sockets, c.entry), c.kept);
  }
  // A mount point's file system is never asked; a directory, a read-only
  // entry or a device is kept by its own rule first.
  SearchEntry mounted = Entry("m", S_IFREG | 0644, 0);
  // Mount ids that differ, here 7 against 3 for the root, mark the entry as a mount point.
  mounted.mount_id = 7;
  mounted.root_mount_id = 3;
  BoundSockets sockets;
  EXPECT_EQ(KeepByRule(Settings(), sockets, mounted), -EBUSY);
  mounted.mode = S_IFCHR | 0644;
  EXPECT_EQ(KeepByRule(Settings(), sockets, mounted), kKeptDevice);
}

// Three negative results belong to neither group: an entry that is gone, one that was swapped and
// a directory that is not empty. They must not be counted as errors, although they are errno
// values like -EACCES.
TEST(RulesTest, OutcomesByRuleAndByError) {
  const struct {
    int outcome;
    bool by_rule;
    bool by_error;
  } kCases[] = {
      {0, false, false},
      {kKeptDirectory, true, false},
      {kKeptReadOnly, true, false},
      {kKeptDevice, true, false},
      {kKeptSocketInUse, true, false},
      {kKeptSocket, true, false},
      {kKeptLocked, true, false},
      {-ENOENT, false, false},  // gone by now
      {-EXDEV, false, false},   // swapped for another
      {-ENOTEMPTY, false, false},
      {-EACCES, false, true},
      {-EPERM, false, true},
      {-EBUSY, false, true},
      {-EIO, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(KeptByRule(c.outcome), c.by_rule);
    EXPECT_EQ(FailedByError(c.outcome), c.by_error);
  }
  // Only kHeldByOther is translated, into an outcome that counts as kept by rule; an error or 0
  // passes through unchanged.
  EXPECT_EQ(EnteredOutcome(kHeldByOther), kKeptLocked);
  EXPECT_EQ(EnteredOutcome(-EACCES), -EACCES);
  EXPECT_EQ(EnteredOutcome(0), 0);
}

// In a dry run a directory could be removed only when nothing in it stays:
// no entry kept, no subdirectory left, nothing left out of its listing.
TEST(RulesTest, ADryRunRemovesADirectoryOnlyWhenNothingInItStays) {
  enum Stays { kNothing, kEntry, kSubdirectory, kSkipped, kRemovedOnly };
  const struct {
    const char* label;
    Stays stays;
    int removal;
  } kCases[] = {
      {"nothing stays", kNothing, 0},
      {"an entry stays", kEntry, -ENOTEMPTY},
      {"a subdirectory stays", kSubdirectory, -ENOTEMPTY},
      {"the listing left an entry out", kSkipped, -ENOTEMPTY},
      {"a subdirectory was removed", kRemovedOnly, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir temp("fgr");
    // The subdirectory is empty on disk in every row, so -ENOTEMPTY can only come from the record
    // or from the skipped mark, not from the file system.
    MakeDir(temp.path + "/sub");
    SearchEntry parent;
    int result = FindFirstEntry(temp.path + "/*.*", kSearchAll, parent);
    while (result == 0 && parent.name != "sub") result = FindNextEntry(parent);
    ASSERT_EQ(result, 0);
    SearchEntry contents;
    // FindFirstEntryIn opens the directory the parent search stands on, which is why the loop
    // above stops at "sub" and the parent is closed only after the contents.
    result = FindFirstEntryIn(parent, kSearchAll, contents);
    while (result == 0) result = FindNextEntry(contents);
    // -ENOENT is the regular end of a listing; another value would mean that it broke off.
    ASSERT_EQ(result, -ENOENT);
    DirectoryRecord record;
    if (c.stays == kEntry) RecordEntryStays(record);
    if (c.stays == kSubdirectory) RecordSubdirectory(record, false);
    if (c.stays == kRemovedOnly) RecordSubdirectory(record, true);
    if (c.stays == kSkipped) contents.skipped = true;
    PassSettings settings = Settings();
    settings.dry_run = true;
    // The order follows a pass: list the contents to the end, note what stays, apply the record,
    // then try the removal.
    ApplyRecord(settings, record, contents);
    EXPECT_FALSE(contents.contents_changed) << "a dry run puts no times back";
    EXPECT_EQ(RemoveSubdirectory(settings, record, contents), c.removal);
    CloseSearch(contents);
    CloseSearch(parent);
    // Even where the removal reports 0, the directory must still be there, since in a dry run 0
    // only says that it could have been removed.
    EXPECT_TRUE(Exists(temp.path + "/sub"));
  }
}

// Runs a search over `dir` and calls `act` for every entry delivered.
template <typename Act>
void ForEachEntry(const std::string& dir, Act act) {
  SearchEntry search;
  for (int result = FindFirstEntry(dir + "/*.*", kSearchAll, search); result == 0;
       result = FindNextEntry(search)) {
    // The callback gets the live search, not a copy, so DeleteEntry can work on the current entry
    // and set its marks. Any nonzero result ends the loop, an error as well as the end, so the
    // caller has to check that the expected entries came.
    act(search);
  }
  CloseSearch(search);
}

void MakeFile(const std::string& path, mode_t mode = 0644) {
  // The mode does not restrict the descriptor that creates the file, so "abc" can be written even
  // to a file made with 0444.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  // The umask may have removed bits from the mode given to open; chmod sets exactly the one the
  // row asks for.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

enum Kind { kFile, kDir, kFifo, kSocket, kLink };

TEST(DeleteEntryTest, DeletesFilesLinksAndFifosOnly) {
  enum Special { kNone, kVanished, kDevice };
  static const struct {
    const char* name;
    Kind kind;
    mode_t mode;
    Special special;
    bool deleted;
  } kCases[] = {
      {"file", kFile, 0644, kNone, true},      {".hidden", kFile, 0644, kNone, true},
      {"locked", kFile, 0444, kNone, false},   {"dir", kDir, 0755, kNone, false},
      {"fifo", kFifo, 0644, kNone, true},      {"link", kLink, 0777, kNone, true},
      {"sock", kSocket, 0644, kNone, false},  // bound now, so changed after the boot
      {"gone", kFile, 0644, kVanished, false}, {"device", kFile, 0644, kDevice, false},
  };
  TempDir temp("fegaus-files-");
  std::string dir = temp.path + "/dir";
  std::string outside = temp.path + "/outside";
  MakeDir(dir);
  MakeDir(outside);
  MakeFile(outside + "/keep");
  std::vector<int> sockets;
  for (const auto& c : kCases) {
    std::string path = dir + "/" + c.name;
    // Tested before the kind, because the device row carries kFile as its kind. Without the right
    // to make a device the whole test is skipped, not just this row.
    if (c.special == kDevice) {
      if (mknod(path.c_str(), S_IFCHR | c.mode, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "mknod needs CAP_MKNOD: " << strerror(errno);
      }
    } else if (c.kind == kFile) {
      MakeFile(path, c.mode);
    } else if (c.kind == kDir) {
      MakeDir(path, c.mode);
    } else if (c.kind == kFifo) {
      ASSERT_EQ(mkfifo(path.c_str(), c.mode), 0);
    } else if (c.kind == kSocket) {
      sockets.push_back(BindSocket(path));
      ASSERT_GE(sockets.back(), 0);
    } else {
      ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
    }
  }

  // The files were made just now and are far newer than the cutoff, yet are expected to go:
  // DeleteEntry does not judge age, which is left to ChooseAction.
  PassSettings settings = Settings();
  BoundSockets bound;
  std::map<std::string, int> results;
  std::map<std::string, bool> changed;
  ForEachEntry(dir, [&](SearchEntry& search) {
    for (const auto& c : kCases) {
      if (search.name != c.name) continue;
      // Removing the file after it was listed but before DeleteEntry runs plays the case of
      // another process being faster.
      if (c.special == kVanished) unlink((dir + "/" + c.name).c_str());
      // The mark belongs to the search and outlives the entry, so it is cleared first; otherwise
      // one deletion would make the following entries look deleted too.
      search.contents_changed = false;
      results[c.name] = DeleteEntry(settings, bound, search);
      changed[c.name] = search.contents_changed;
    }
  });
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(results.count(c.name), 1u);
    EXPECT_EQ(results[c.name] == 0, c.deleted);
    EXPECT_EQ(changed[c.name], c.deleted);
    // The vanished file is absent although DeleteEntry did not delete it, so its presence proves
    // nothing.
    if (c.special != kVanished) {
      EXPECT_EQ(Exists(dir + "/" + c.name), !c.deleted);
    }
  }
  // The link points to this directory; the file in it shows that the link was removed and not
  // followed.
  EXPECT_TRUE(Exists(outside + "/keep"));
  for (int fd : sockets) close(fd);
}

}  // namespace
