// The work that one rank of fegaus-mpi hands to another: its messages as
// bytes, and the re-opening of a directory from the taker's own root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "purge/rank_messages.h"
#include "test_tree.h"

namespace {

// Each message is encoded, decoded into a fresh RankMessage and compared field by field. Fields
// that a kind leaves unset keep their defaults on both sides, so the same comparisons serve all
// eight messages.
TEST(RankMessages, EveryKindComesBackAsItWasSent) {
  RankMessage work;
  work.kind = RankMessageKind::kWork;
  work.directory.id = 7;
  // All 64 bits set, so an inode number narrowed on the way would not compare equal.
  work.directory.inode = ~0ull;
  work.directory.cutoff = 46000.5;
  work.directory.shown = "/scratch/a b/\xc3\xa4/";
  // The explicit length 3 keeps the NUL byte inside the name; built from the bare literal, the
  // string would end after "x".
  work.directory.path = {"a b", "\xc3\xa4", std::string("x\0y", 3)};
  work.directory.batch = true;
  // The empty name in the middle has to stay an element of its own: the list must come back with
  // three names, not two.
  work.directory.names = {"f1", "", "\xc3\xa4 x"};
  RankMessage lines;
  lines.kind = RankMessageKind::kLines;
  lines.directory.id = 9;
  lines.text = "01.01.2020    f   /scratch/f  \n";
  RankMessage done;
  done.kind = RankMessageKind::kWorkDone;
  done.directory.id = 3;
  done.done.reopened = true;
  done.done.entered = -13;
  done.done.stays = true;
  done.done.counts = {1, 2, 3, 4, 5};
  done.done.error = "std::bad_alloc";
  // 2^40 does not fit in 32 bits, so a count cut to that width would come back as 0.
  done.done.changes_made = 1ull << 40;
  RankMessage end;
  end.kind = RankMessageKind::kEnd;
  RankMessage ended;
  ended.kind = RankMessageKind::kEnded;
  ended.text = "fegaus-mpi: Rang 3 ...\n";
  RankMessage lost;
  lost.kind = RankMessageKind::kRankLost;
  lost.directory.id = 5;
  RankMessage alive;
  alive.kind = RankMessageKind::kAlive;
  RankMessage leave;
  leave.kind = RankMessageKind::kLeave;
  for (const RankMessage& sent : {work, lines, done, end, ended, lost, alive, leave}) {
    std::string bytes = EncodeRankMessage(sent);
    RankMessage got;
    ASSERT_TRUE(DecodeRankMessage(bytes, got));
    EXPECT_EQ(sent.kind, got.kind);
    EXPECT_EQ(sent.directory.id, got.directory.id);
    EXPECT_EQ(sent.directory.inode, got.directory.inode);
    EXPECT_EQ(sent.directory.cutoff, got.directory.cutoff);
    EXPECT_EQ(sent.directory.shown, got.directory.shown);
    EXPECT_EQ(sent.directory.path, got.directory.path);
    EXPECT_EQ(sent.directory.batch, got.directory.batch);
    EXPECT_EQ(sent.directory.names, got.directory.names);
    EXPECT_EQ(sent.text, got.text);
    EXPECT_EQ(sent.done.reopened, got.done.reopened);
    EXPECT_EQ(sent.done.entered, got.done.entered);
    EXPECT_EQ(sent.done.stays, got.done.stays);
    EXPECT_EQ(sent.done.counts.failed, got.done.counts.failed);
    EXPECT_EQ(sent.done.counts.not_deleted, got.done.counts.not_deleted);
    EXPECT_EQ(sent.done.error, got.done.error);
    EXPECT_EQ(sent.done.changes_made, got.done.changes_made);
    // Cut short or with bytes after it, it is no message.
    EXPECT_FALSE(DecodeRankMessage(bytes.substr(0, bytes.size() - 1), got) && bytes.size() > 1);
    // Decoded into the same `got`, so this has to come after the field comparisons.
    EXPECT_FALSE(DecodeRankMessage(bytes + "x", got));
  }
  RankMessage got;
  EXPECT_FALSE(DecodeRankMessage("", got));
  EXPECT_FALSE(DecodeRankMessage(std::string(1, '\x7f'), got));
}

struct Identified {
  uint64_t device;
  uint64_t inode;
};

// Uses lstat, so a link yields its own identity and not its target's. If lstat fails, the zeroed
// `st` gives device 0 and inode 0.
Identified IdentityOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A directory handed over is re-opened name by name from the root: only
// the directory that was handed over, reached through directories, is
// entered; a link put in place of a directory on the way, or another
// directory in its place, is refused and nothing outside is reached.
TEST(EnterBelowRoot, EntersOnlyTheDirectoryHandedOver) {
  TempDir temp("fegaus-ranks-");
  std::string root = temp.path + "/root";
  MakeDir(root);
  MakeDir(root + "/a");
  MakeDir(root + "/a/b");
  MakeDir(temp.path + "/outside");
  MakeDir(temp.path + "/outside/b");
  // Taken once, before the tree is changed. A rename keeps the inode, so the value still holds
  // after a case has moved the directory away and back.
  Identified handed = IdentityOf(root + "/a/b");
  Identified outside = IdentityOf(temp.path + "/outside/b");
  enum Change { kNone, kLinkAbove, kLinkAtEnd, kOtherDirectory, kDotDot };
  struct Case {
    const char* what;
    Change change;
    int expected;
  } kCases[] = {
      {"as handed over", kNone, 0},
      {"a link in place of a directory on the way", kLinkAbove, -ENOTDIR},
      {"a link in place of the directory", kLinkAtEnd, -ENOTDIR},
      {"another directory in its place", kOtherDirectory, -EXDEV},
      {"a name that climbs", kDotDot, -EINVAL},
  };
  // The cases share one tree, so each has to undo its change before the next starts.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> path = {"a", "b"};
    Identified asked = handed;
    if (c.change == kLinkAbove) {
      ASSERT_EQ(rename((root + "/a").c_str(), (root + "/a.moved").c_str()), 0);
      // Now a/b resolves to outside/b, a real directory whose inode is the one asked for.
      // Comparing inodes at the end would let it pass; only refusing the link itself gives
      // -ENOTDIR.
      ASSERT_EQ(symlink((temp.path + "/outside").c_str(), (root + "/a").c_str()), 0);
      asked = outside;  // even naming what lies outside
    } else if (c.change == kLinkAtEnd) {
      ASSERT_EQ(rename((root + "/a/b").c_str(), (root + "/a/b.moved").c_str()), 0);
      ASSERT_EQ(symlink((temp.path + "/outside/b").c_str(), (root + "/a/b").c_str()), 0);
    } else if (c.change == kOtherDirectory) {
      // Moved aside, not deleted: while the old directory exists its inode number cannot be given
      // to the new one, so the two are sure to differ.
      ASSERT_EQ(rename((root + "/a/b").c_str(), (root + "/a/b.moved").c_str()), 0);
      MakeDir(root + "/a/b");
    } else if (c.change == kDotDot) {
      // From root/a the two ".." lead to root and then to its parent, where outside/b exists and
      // has the inode asked for. The refusal therefore has to come from the name "..".
      path = {"a", "..", "..", "outside", "b"};
      asked = outside;
    }
    SearchEntry top;
    ASSERT_EQ(StartSearch(root + "/*.*", kSearchAll, top), 0);
    SearchEntry below;
    int entered = EnterBelowRoot(top, path, asked.inode, kSearchAll, below);
    EXPECT_EQ(c.expected, entered);
    if (entered == 0) {
      EXPECT_EQ(IdentityOf(root + "/a/b").inode, below.dir_inode);
      // Not locked: whoever handed it over holds the lock.
      int fd = open((root + "/a/b").c_str(), O_RDONLY | O_DIRECTORY);
      // flock locks belong to the open file description, so a lock held through another descriptor
      // would conflict even within this process. LOCK_NB turns such a conflict into a failure
      // instead of a hang.
      EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
      close(fd);
    } else {
      // A refusal must leave no open descriptor behind in `below`.
      EXPECT_LT(below.dir_fd, 0);
    }
    CloseSearch(below);
    CloseSearch(top);
    // Back as it was.
    if (c.change == kLinkAbove) {
      // The link has to go first, since rename cannot put a directory in place of a link.
      unlink((root + "/a").c_str());
      rename((root + "/a.moved").c_str(), (root + "/a").c_str());
    } else if (c.change == kLinkAtEnd || c.change == kOtherDirectory) {
      // Here a/b is a link in one case and a new directory in the other; either way the name is
      // cleared before the original returns.
      RemoveTree(root + "/a/b");
      rename((root + "/a/b.moved").c_str(), (root + "/a/b").c_str());
    }
  }
}

}  // namespace
