/*
 * Checks the directory search and the deletions made through it, on real files in temporary
 * directories. The first tests cover what a search delivers: attributes, packed stamps, mask
 * matching, and the same results when other threads look ahead. The CloseSearchTest cases delete
 * through a search and then see whether closing it puts the directory's old times back, which must
 * happen only if nobody else changed the directory; they run for a local file system and for one
 * treated as not local. The last test swaps a subdirectory after it was listed and expects the
 * descent to be refused.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_tree.h"

namespace {

uint32_t Stamp(int year, int month, int day, int hour, int minute, int second) {
  // A stamp counts seconds in steps of two, so an odd second falls back to the even one before it:
  // 57 / 2 is 28, which stands for 56.
  return static_cast<uint32_t>((year - 1980) << 25 | month << 21 | day << 16 | hour << 11 |
                               minute << 5 | second / 2);
}

const int64_t kOld = LocalSeconds(2000, 6, 1, 12, 0, 0);

// O_EXCL makes a name that already exists fail the test. The mode is set again with chmod because
// the umask may take bits away from the one given to open. The three bytes are the size that the
// listing test expects.
void MakeFile(const std::string& path, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// A copy of what the search holds for one entry, since the next FindNextEntry puts another entry
// in its place.
struct Delivered {
  uint8_t attribute;
  uint32_t stamp;
  uint64_t size;
};

// Every entry a search on `mask` delivers, by name; a name delivered twice
// fails the test.
std::map<std::string, Delivered> ListAll(const std::string& mask, uint8_t attribute_mask) {
  std::map<std::string, Delivered> listed;
  SearchEntry search;
  // A result other than 0 ends the loop, be it the end of the listing or a failure to open. A mask
  // that cannot be opened therefore gives an empty map.
  for (int result = FindFirstEntry(mask, attribute_mask, search); result == 0;
       result = FindNextEntry(search)) {
    EXPECT_EQ(listed.count(search.name), 0u) << search.name;
    listed[search.name] = {search.attribute, search.stamp, search.size};
  }
  CloseSearch(search);
  return listed;
}

TEST(PackStampTest, ClampsToTheStampRangeInTwoSecondSteps) {
  // Times before 1980 become the first stamp and times after 2107 the last one, 23:59:58. The rows
  // with INT64_MIN and INT64_MAX make sure that extreme values are clamped as well.
  static const struct {
    int64_t seconds;
    uint32_t stamp;
  } kCases[] = {
      {LocalSeconds(1979, 12, 31, 23, 59, 59), Stamp(1980, 1, 1, 0, 0, 0)},
      {LocalSeconds(1980, 1, 1, 0, 0, 0), Stamp(1980, 1, 1, 0, 0, 0)},
      {LocalSeconds(1980, 1, 1, 0, 0, 1), Stamp(1980, 1, 1, 0, 0, 0)},
      {LocalSeconds(2001, 3, 15, 12, 34, 57), Stamp(2001, 3, 15, 12, 34, 56)},
      {LocalSeconds(2001, 3, 15, 12, 34, 58), Stamp(2001, 3, 15, 12, 34, 58)},
      {LocalSeconds(2001, 3, 14, 23, 59, 59), Stamp(2001, 3, 14, 23, 59, 58)},
      {LocalSeconds(2107, 12, 31, 23, 59, 59), Stamp(2107, 12, 31, 23, 59, 58)},
      {LocalSeconds(2108, 1, 1, 0, 0, 0), Stamp(2107, 12, 31, 23, 59, 58)},
      {0, Stamp(1980, 1, 1, 0, 0, 0)},
      {INT64_MIN, Stamp(1980, 1, 1, 0, 0, 0)},
      {INT64_MAX, Stamp(2107, 12, 31, 23, 59, 58)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(PackStamp(c.seconds), c.stamp);
  }
}

enum Kind { kFile, kDir, kFifo, kSocket, kLink };

TEST(SearchTest, DeliversEveryEntryWithAttributesAndOwnStamp) {
  // The rows show the attribute bits: 0x01 for a mode without write permission, 0x02 for a leading
  // dot, 0x04 for a FIFO or socket, 0x10 for a directory. They add up, so a read-only directory is
  // 0x11 and a dot directory 0x12.
  static const struct {
    const char* name;
    Kind kind;
    mode_t mode;
    uint8_t attribute;
  } kCases[] = {
      {"plain", kFile, 0644, 0x00}, {"locked", kFile, 0444, 0x01},
      {".dot", kFile, 0644, 0x02},  {"sub", kDir, 0755, 0x10},
      {"rosub", kDir, 0555, 0x11},  {".dotsub", kDir, 0755, 0x12},
      {"fifo", kFifo, 0644, 0x04},  {"sock", kSocket, 0755, 0x04},
      {"link", kLink, 0777, 0x00},  // a link to "sub": never taken for a directory
  };
  TempDir temp("fegaus-files-");
  std::string dir = temp.path + "/list";
  MakeDir(dir);
  // The descriptors stay open during the listing and are closed at the end of the test.
  std::vector<int> sockets;
  int64_t seconds = kOld;
  for (const auto& c : kCases) {
    std::string path = dir + "/" + c.name;
    switch (c.kind) {
      case kFile:
        MakeFile(path, c.mode);
        break;
      case kDir:
        MakeDir(path, c.mode);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(path.c_str(), c.mode), 0);
        break;
      case kSocket:
        sockets.push_back(BindSocket(path));
        ASSERT_GE(sockets.back(), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        break;
      case kLink:
        ASSERT_EQ(symlink("sub", path.c_str()), 0);
        break;
    }
    seconds += 3600;  // a stamp of its own for every entry
    // "sub" got its time before the link to it is dated. Were the link followed here, that time
    // would be overwritten and the check of "sub" below would fail.
    SetTimes(path, seconds);
  }
  // Making the entries changed the directory's own times, so these are set last. The search has to
  // give "." the stamp of this directory and ".." that of its parent.
  SetTimes(dir, LocalSeconds(1999, 1, 2, 3, 4, 6));
  SetTimes(temp.path, LocalSeconds(1998, 7, 8, 9, 10, 12));

  std::map<std::string, Delivered> listed = ListAll(dir + "/*.*", kSearchAll);
  // The two extra entries are "." and "..". Asserting the size first matters, as looking up a
  // missing name with [] would quietly add an empty entry.
  ASSERT_EQ(listed.size(), std::size(kCases) + 2);
  EXPECT_EQ(listed["."].attribute, 0x10);
  EXPECT_EQ(listed["."].stamp, Stamp(1999, 1, 2, 3, 4, 6));
  EXPECT_EQ(listed[".."].attribute, 0x10);
  EXPECT_EQ(listed[".."].stamp, Stamp(1998, 7, 8, 9, 10, 12));
  EXPECT_EQ(listed["plain"].size, 3u);
  // Counts through the same hours as the creation loop, so the table must be walked in the same
  // order.
  seconds = kOld;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    seconds += 3600;
    ASSERT_EQ(listed.count(c.name), 1u);
    EXPECT_EQ(listed[c.name].attribute, c.attribute);
    EXPECT_EQ(listed[c.name].stamp, PackStamp(seconds));
  }

  // Without the hidden, system and directory bits only plain entries come.
  std::set<std::string> plain_names;
  for (const auto& [name, entry] : ListAll(dir + "/*", 0)) plain_names.insert(name);
  // "locked" comes although it has the read-only bit: that bit does not keep an entry out. The
  // link comes as a plain entry, not as the directory it points to.
  EXPECT_EQ(plain_names, (std::set<std::string>{"plain", "locked", "link"}));
  for (int fd : sockets) close(fd);
}

TEST(SearchTest, MatchesNamesAgainstTheMasksLastComponent) {
  static const char* const kNames[] = {"a", "a.txt", "b.txt", "abc",    "ab",
                                       "ä", "äb",    "x.y.z", ".hidden"};
  // "*.*" takes names without a dot too, just as "*" does. "?" stands for one character, so it
  // matches "ä" with its two bytes, and also ".", but not "..". An empty last component matches
  // nothing.
  static const struct {
    const char* pattern;
    std::set<std::string> matched;
  } kCases[] = {
      {"*.*", {".", "..", "a", "a.txt", "b.txt", "abc", "ab", "ä", "äb", "x.y.z", ".hidden"}},
      {"*", {".", "..", "a", "a.txt", "b.txt", "abc", "ab", "ä", "äb", "x.y.z", ".hidden"}},
      {"*.txt", {"a.txt", "b.txt"}},
      {"a?c", {"abc"}},
      {"?", {".", "a", "ä"}},
      {"?b", {"ab", "äb"}},
      {"*.y.*", {"x.y.z"}},
      {"abc", {"abc"}},
      {"a*", {"a", "a.txt", "abc", "ab"}},
      {"nothing", {}},
      {"", {}},
  };
  TempDir temp("fegaus-files-");
  for (const char* name : kNames) MakeFile(temp.path + "/" + name);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pattern);
    std::set<std::string> matched;
    for (const auto& [name, entry] : ListAll(temp.path + "/" + c.pattern, kSearchAll)) {
      matched.insert(name);
    }
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(SearchTest, MissingOrNonDirectoryMaskListsNothing) {
  TempDir temp("fegaus-files-");
  MakeFile(temp.path + "/file");
  // One mask names a directory that does not exist, the other uses a file as a directory. Both
  // must fail with dir_fd at -1, which means that no directory is held open.
  for (const std::string& mask : {temp.path + "/missing/*.*", temp.path + "/file/*.*"}) {
    SCOPED_TRACE(mask);
    SearchEntry search;
    EXPECT_NE(FindFirstEntry(mask, kSearchAll, search), 0);
    EXPECT_EQ(search.dir_fd, -1);
  }
}

// Every entry a search on `mask` delivers, by name, while `lookers` other
// threads look ahead of it at each chunk's entries: all of them before the
// search goes on (`look_first`), or alongside. Every `stop_every` entries the
// looks are given up, as a descent into a subdirectory does. Counts the
// looks made ahead in `looked_ahead`.
std::map<std::string, Delivered> ListLookingAhead(const std::string& mask, unsigned lookers,
                                                  bool look_first, int stop_every,
                                                  int& looked_ahead) {
  std::map<std::string, Delivered> listed;
  std::atomic<int> looks_made{0};
  std::vector<std::thread> threads;
  SearchEntry search;
  // Has to be set before the search starts. StartSearch delivers no entry yet, so the loop gets
  // its first one from FindNextEntry.
  search.look_ahead = true;
  EXPECT_EQ(StartSearch(mask, kSearchAll, search), 0);
  int delivered = 0;
  for (int result = FindNextEntry(search); result == 0; result = FindNextEntry(search)) {
    EXPECT_EQ(listed.count(search.name), 0u) << search.name;
    listed[search.name] = {search.attribute, search.stamp, search.size};
    if (stop_every > 0 && ++delivered % stop_every == 0) StopLookingAhead(search);
    // Null when there is nothing to hand out at this entry, and the search simply goes on alone.
    std::shared_ptr<ChunkLooks> looks = TakeLooksToShare(search);
    if (looks == nullptr) continue;
    size_t first = threads.size();
    for (unsigned i = 0; i < lookers; ++i) {
      // Each thread holds its own shared pointer, so the looks outlive the search's interest in
      // them. The counter is taken by reference and is atomic, as the threads add to it at the
      // same time.
      threads.emplace_back([looks, &looks_made] {
        while (LookAhead(*looks)) ++looks_made;
      });
    }
    if (look_first) {
      // Waits for the threads of this chunk before the next entry is asked for, so the search
      // finds their looks finished.
      for (size_t i = first; i < threads.size(); ++i) threads[i].join();
      threads.erase(threads.begin() + static_cast<ptrdiff_t>(first), threads.end());
    }
  }
  // Closing comes before the joins on purpose: threads started alongside may still be looking, and
  // the search must be able to close under them.
  CloseSearch(search);
  for (std::thread& thread : threads) thread.join();
  // Read after the last join, so no thread can still add to it.
  looked_ahead = looks_made;
  return listed;
}

// Comparing two maps of entries needs this.
bool operator==(const Delivered& a, const Delivered& b) {
  return a.attribute == b.attribute && a.stamp == b.stamp && a.size == b.size;
}

TEST(SearchTest, LooksMadeAheadOnOtherThreadsDeliverWhatTheSearchAloneDoes) {
  TempDir temp("fegaus-files-");
  std::string dir = temp.path + "/many";
  MakeDir(dir);
  // Several chunks of the listing, names of two patterns, kinds and times
  // of their own.
  for (int i = 0; i < 700; ++i) {
    // Every third name ends in ".txt", which makes 234 of the 700, so the "*.txt" rows also skip
    // entries within a chunk.
    std::string path = dir + "/" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".dat");
    if (i % 10 == 0) {
      MakeDir(path, i % 20 == 0 ? 0555 : 0755);
    } else {
      MakeFile(path, i % 7 == 0 ? 0444 : 0644);
    }
    // Seven seconds is more than the two-second step of a stamp, so no two entries share one and a
    // mix-up between entries shows.
    SetTimes(path, kOld + 7 * i);
  }
  static const struct {
    const char* pattern;
    unsigned lookers;
    bool look_first;
    int stop_every;
  } kCases[] = {
      {"*.*", 3, true, 0},  {"*.*", 3, false, 0},  {"*.txt", 2, true, 0},
      {"*.*", 4, false, 7}, {"*.txt", 1, true, 5}, {"*.*", 16, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " lookers " << c.lookers << " first "
                                    << c.look_first << " stop " << c.stop_every);
    std::string mask = dir + "/" + c.pattern;
    int looked_ahead = 0;
    std::map<std::string, Delivered> listed =
        ListLookingAhead(mask, c.lookers, c.look_first, c.stop_every, looked_ahead);
    // The reference is a search that has not asked for looks ahead.
    EXPECT_EQ(listed, ListAll(mask, kSearchAll));
    // Only here did the search wait for the lookers. Alongside, it may overtake them, and their
    // number depends on scheduling.
    if (c.look_first) {
      EXPECT_GT(looked_ahead, 100);
    }
  }
}

// Runs a search over `dir` and calls `act` for every entry delivered; with
// `local` false, as on a file system that others may change from elsewhere
// (network, FUSE).
template <typename Act>
void ForEachEntry(const std::string& dir, Act act, bool local = true) {
  SearchEntry search;
  int result = FindFirstEntry(dir + "/*.*", kSearchAll, search);
  // Can turn "local" off but not on: a file system that the search itself found not to be local
  // stays so. It is set once the search is open and before `act` runs.
  search.root_local = search.root_local && local;
  for (; result == 0; result = FindNextEntry(search)) act(search);
  CloseSearch(search);
}

// The directory's file system as local, and as one that others may change
// from elsewhere.
class CloseSearchTest : public testing::TestWithParam<bool> {};

// The name function gives the two variants readable suffixes in place of numbers.
INSTANTIATE_TEST_SUITE_P(LocalOrNot, CloseSearchTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Local" : "NotLocal";
                         });

TEST_P(CloseSearchTest, PutsBackTheTimesOfADirectoryChangedInside) {
  TempDir temp("fegaus-files-");
  std::string dir = temp.path + "/dir";
  MakeDir(dir);
  MakeFile(dir + "/old");
  MakeFile(dir + "/locked", 0444);
  // Dated after both files were made, since making them changes the directory's time. Deleting
  // them changes it again, and closing the search has to undo that.
  SetTimes(dir, kOld);
  ForEachEntry(
      dir,
      [](SearchEntry& search) {
        // "locked" is deleted as well, although its mode forbids writing.
        if (search.name == "old" || search.name == "locked") DosDelete(search);
      },
      GetParam());
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_FALSE(Exists(dir + "/old"));
  EXPECT_EQ(st.st_mtim.tv_sec, kOld);
  // The time must come back exactly, down to the nanoseconds, and the access time with it.
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_atim.tv_sec, kOld);
}

// Waits until a change made now would give `path` another change time than
// its last one: file systems take the time of a change from a clock that
// moves on in ticks.
void WaitForTheNextTick(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  for (;;) {
    struct timespec now;
    // The coarse clock moves in the same ticks. As long as it still shows the directory's last
    // change time, a new change could get an equal time and could not be told apart, so the loop
    // waits until it is strictly later.
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec ||
        (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
      return;
    }
    sched_yield();
  }
}

// A directory that someone else changed while the pass deleted inside it
// (its owner touched it, or created a file in it) keeps that change: its
// times are not put back.
TEST_P(CloseSearchTest, PutsBackNoTimesOfADirectorySomeoneElseChanged) {
  enum Other { kNobody, kTouchAfter, kCreateAfter, kTouchBetween, kCreateBetween };
  static const struct {
    const char* label;
    Other other;
  } kCases[] = {
      {"nobody else", kNobody},
      {"touched after the pass's deletions", kTouchAfter},
      {"a file created after them", kCreateAfter},
      {"touched between two deletions", kTouchBetween},
      {"a file created between them", kCreateBetween},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir temp("fegaus-files-");
    std::string dir = temp.path + "/dir";
    MakeDir(dir);
    MakeFile(dir + "/a");
    MakeFile(dir + "/b");
    SetTimes(dir, kOld);
    auto change = [&](bool touch) {
      // Without the wait, the other's change could carry the same change time as the pass's own
      // deletion before it.
      WaitForTheNextTick(dir);
      if (touch) {
        // A null pointer for the times means "now", as touch does it.
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), nullptr, 0), 0);
      } else {
        MakeFile(dir + "/new_work_file");
      }
    };
    int deleted = 0;
    ForEachEntry(
        dir,
        [&](SearchEntry& search) {
          if (search.name != "a" && search.name != "b") return;
          ASSERT_EQ(DosDelete(search), 0);
          // The count goes up with each deletion, whatever the case, because it stands first in
          // the condition. The second test below relies on that.
          if (++deleted == 1 && (c.other == kTouchBetween || c.other == kCreateBetween)) {
            change(c.other == kTouchBetween);
          }
          if (deleted == 2 && (c.other == kTouchAfter || c.other == kCreateAfter)) {
            change(c.other == kTouchAfter);
          }
        },
        GetParam());
    ASSERT_EQ(deleted, 2);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Tests both directions at once: kOld must be back if nobody interfered, and must not be back
    // in the four other cases.
    EXPECT_EQ(st.st_mtim.tv_sec == kOld, c.other == kNobody);
  }
}

// Someone else's deletion in a directory where the pass deletes too is
// theirs as well, and so is a change made after the pass opened the
// directory but before its first deletion there.
TEST_P(CloseSearchTest, PutsBackNoTimesAfterAnotherDeletionOrAnEarlyChange) {
  enum Other { kDeleteBetween, kDeleteAfter, kTouchBeforeTheFirst };
  static const struct {
    const char* label;
    Other other;
  } kCases[] = {
      {"a file deleted between the pass's deletions", kDeleteBetween},
      {"a file deleted after them", kDeleteAfter},
      {"touched before the pass's first deletion", kTouchBeforeTheFirst},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir temp("fegaus-files-");
    std::string dir = temp.path + "/dir";
    MakeDir(dir);
    MakeFile(dir + "/a");
    MakeFile(dir + "/b");
    MakeFile(dir + "/theirs");
    SetTimes(dir, kOld);
    int deleted = 0;
    bool touched = false;
    ForEachEntry(
        dir,
        [&](SearchEntry& search) {
          // Stands before the name check, so it happens at the first entry delivered, whatever its
          // name. The directory is open by then and nothing has been deleted.
          if (c.other == kTouchBeforeTheFirst && !touched) {
            touched = true;
            WaitForTheNextTick(dir);
            ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), nullptr, 0), 0);
          }
          if (search.name != "a" && search.name != "b") return;
          ASSERT_EQ(DosDelete(search), 0);
          ++deleted;
          if ((deleted == 1 && c.other == kDeleteBetween) ||
              (deleted == 2 && c.other == kDeleteAfter)) {
            WaitForTheNextTick(dir);
            ASSERT_EQ(unlink((dir + "/theirs").c_str()), 0);
          }
        },
        GetParam());
    ASSERT_EQ(deleted, 2);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // In all three cases the pass made its two deletions as well, and still the old time must not
    // return.
    EXPECT_NE(st.st_mtim.tv_sec, kOld);
  }
}

// A chunk of a listing split in two: the search lists the first part,
// another search lists the rest by its names alone (as another process
// would), and the first goes on after them. Every entry is delivered once,
// and the directory gets its times back only where the other's deletions
// are counted as the pass's own.
TEST_P(CloseSearchTest, PutsBackTheTimesWhereAnotherSearchListedPartOfAChunkForThePass) {
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "counted" : "not counted");
    TempDir temp("fegaus-files-");
    std::string dir = temp.path + "/dir";
    MakeDir(dir);
    // With "." and ".." this makes the 302 entries counted at the end.
    for (int i = 0; i < 300; ++i) MakeFile(dir + "/file" + std::to_string(i));
    SetTimes(dir, kOld);
    std::multiset<std::string> delivered;
    SearchEntry search;
    int result = FindFirstEntry(dir + "/*", kSearchAll, search);
    search.root_local = search.root_local && GetParam();
    ASSERT_EQ(result, 0);
    std::vector<std::string> names;
    // Moves part of the chunk's names out of this search and into `names`, for another search to
    // list.
    ASSERT_TRUE(SplitChunk(search, 40, 16, names));
    ASSERT_GE(names.size(), 16u);
    // Called before the first deletion, so that all of this search's own changes fall into the
    // watched time.
    WatchChangesFromNow(search);
    for (; result == 0; result = FindNextEntry(search)) {
      delivered.insert(search.name);
      if (search.name != "." && search.name != "..") {
        ASSERT_EQ(DosDelete(search), 0);
      }
    }
    // Not the end of the directory: the search stops where the names given away begin, and it has
    // delivered none of them.
    ASSERT_EQ(result, kChunkEnded);
    for (const std::string& name : names) EXPECT_EQ(delivered.count(name), 0u) << name;

    SearchEntry root;
    ASSERT_EQ(StartSearch(dir + "/*", kSearchAll, root), 0);
    SearchEntry other;
    // Goes in from a second search on the same directory, with no path below it. The inode number
    // from the first search tells which directory it must be.
    ASSERT_EQ(EnterBelowRoot(root, {}, search.dir_inode, kSearchAll, other), 0);
    // Only names: a path or ".." given among them is dropped.
    std::vector<std::string> given = names;
    // None of these three is a plain name of an entry. `listed` has to equal `names` exactly, so
    // each must be dropped without ending the listing or upsetting its order.
    given.insert(given.begin() + 1, {"..", "sub/../" + names[0], ""});
    ListNamesOnly(other, given);
    std::vector<std::string> listed;
    for (result = FindNextEntry(other); result == 0; result = FindNextEntry(other)) {
      listed.push_back(other.name);
      delivered.insert(other.name);
      ASSERT_EQ(DosDelete(other), 0);
    }
    EXPECT_EQ(result, -ENOENT);
    EXPECT_EQ(listed, names);
    CloseSearch(other);
    CloseSearch(root);
    // One change for each deletion. This number is what the first search must be told about.
    EXPECT_EQ(other.changes_made, names.size());

    // Lets the first search go on behind the names that the other one has dealt with. Without it
    // they would stay the point where it stopped.
    SkipHeldNames(search);
    // Without this count the other search's deletions look like someone else's changes, and the
    // directory keeps its new time.
    if (counted) NoteChangesMadeElsewhere(search, other.changes_made);
    for (result = FindNextEntry(search); result == 0; result = FindNextEntry(search)) {
      delivered.insert(search.name);
      if (search.name != "." && search.name != "..") {
        ASSERT_EQ(DosDelete(search), 0);
      }
    }
    EXPECT_EQ(result, -ENOENT);
    CloseSearch(search);
    // The multiset shows that no entry is missing, the set in the next line that none came twice.
    EXPECT_EQ(delivered.size(), 302u);
    EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), 302u);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mtim.tv_sec == kOld, counted);
  }
}

// The subdirectory "sub" is replaced between the listing and the descent.
TEST(FindFirstEntryInTest, RefusesAnEntryReplacedSinceTheListing) {
  enum Swap { kKeep, kSymlinkOutside, kOtherDirectory };
  static const struct {
    const char* label;
    const char* entry;
    Swap swap;
    bool entered;
  } kCases[] = {
      {"unchanged", "sub", kKeep, true},
      {"symlink to a directory outside", "sub", kSymlinkOutside, false},
      {"another directory renamed in", "sub", kOtherDirectory, false},
      {"the parent's own ..", "..", kKeep, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    TempDir temp("fegaus-files-");
    std::string tree = temp.path + "/tree";
    std::string outside = temp.path + "/outside";
    MakeDir(tree);
    MakeDir(tree + "/sub");
    MakeFile(tree + "/sub/file");
    MakeDir(tree + "/other");  // empty: removing it would succeed if allowed
    MakeDir(outside);
    MakeFile(outside + "/keep");

    SearchEntry parent;
    int result = FindFirstEntry(tree + "/*.*", kSearchAll, parent);
    while (result == 0 && parent.name != c.entry) result = FindNextEntry(parent);
    ASSERT_EQ(result, 0);
    // The listed directory is moved away, not deleted, and a link to a directory outside the tree
    // takes its name. Following it would let a pass delete files outside.
    if (c.swap == kSymlinkOutside) {
      ASSERT_EQ(rename((tree + "/sub").c_str(), (temp.path + "/moved").c_str()), 0);
      ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub").c_str()), 0);
    } else if (c.swap == kOtherDirectory) {
      // The name again leads to a real directory, so its type gives nothing away: the descent has
      // to notice that it is not the one listed.
      ASSERT_EQ(rename((tree + "/sub").c_str(), (temp.path + "/moved").c_str()), 0);
      ASSERT_EQ(rename((tree + "/other").c_str(), (tree + "/sub").c_str()), 0);
    }

    SearchEntry contents;
    int entered = FindFirstEntryIn(parent, kSearchAll, contents);
    EXPECT_EQ(entered == 0, c.entered);
    if (entered == 0) {
      CloseSearch(contents);
    } else {
      // A refused descent leaves no directory open, and deleting through it must fail too. "other"
      // is empty, so a removal by name alone would have succeeded and "sub" would be missing
      // below.
      EXPECT_EQ(contents.dir_fd, -1);
      EXPECT_NE(DosDeleteDir(contents), 0);
    }
    CloseSearch(parent);
    EXPECT_TRUE(Exists(outside + "/keep"));
    EXPECT_TRUE(Exists(tree + "/sub"));
  }
}

}  // namespace
