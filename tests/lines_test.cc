/*
 * Pins the German text shown about entries and directories. A line is tested in the order it is
 * built: the path and how a long one is cut in the middle, then the start with date, name and
 * path, then the outcome appended to it. The last test joins start and outcome to check the lower
 * bound ShortestDeletionLine.
 */
#include "purge/lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "purge/rules.h"

namespace {

TEST(LinesTest, LongPathsShowTheirBeginningAndEnd) {
  EXPECT_EQ(ShownPath("/tmp/", "name"), "/tmp/name");
  // The directory's 4092 bytes and the name's 4 make exactly 4096, which is still shown whole.
  std::string exact(4096 - 4, 'a');
  EXPECT_EQ(ShownPath(exact, "name"), exact + "name");
  // Two-byte characters everywhere: the cut never splits one.
  std::string wide;
  while (wide.size() < 9000) wide += "ä/";
  std::string shown = ShownPath(wide, "ende");
  // The mark counts towards the 4096 bytes. The lower limit leaves six bytes of room for cuts that
  // must move to the edge of a character.
  EXPECT_LE(shown.size(), 4096u);
  EXPECT_GE(shown.size(), 4090u);
  size_t mark = shown.find("…");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(shown.substr(0, mark), wide.substr(0, mark));
  std::string whole = wide + "ende";
  std::string end = shown.substr(mark + strlen("…"));
  EXPECT_EQ(end, whole.substr(whole.size() - end.size()));
  EXPECT_EQ(DisplayText(shown), shown) << "valid UTF-8 throughout";
  // The end may lie partly in the name.
  shown = ShownPath(std::string(5000, 'd'), std::string(255, 'n'));
  // The mark takes 3 bytes in UTF-8, so 2048 + 3 + 2045 is 4096. The 2045 bytes of the end hold
  // the whole name of 255 and the directory's last 1790.
  EXPECT_EQ(shown,
            std::string(2048, 'd') + "…" + std::string(2045 - 255, 'd') + std::string(255, 'n'));
}

// The start of an entry's line is its date, name and path as shown, the
// path cut like ShownPath's; appended to what the line holds, without
// asking for memory when the line has room.
TEST(LinesTest, AnEntryLineStartsWithDateNameAndPath) {
  std::string line = "x";
  AppendEntryStart(line, "01.06.2000", "name", "/tmp/dir/");
  EXPECT_EQ(line, "x01.06.2000    name   /tmp/dir/name");
  std::string deep(5000, 'd');
  line.clear();
  // Room for the date of 10 bytes, the name of 4, the 4 + 3 blanks between the parts and the
  // longest path. The pointer is taken only afterwards, since reserving may itself move the
  // buffer.
  line.reserve(10 + 4 + 7 + kLongestShownPath);
  const char* before = line.data();
  AppendEntryStart(line, "01.06.2000", "name", deep);
  EXPECT_EQ(line, "01.06.2000    name   " + ShownPath(deep, "name"));
  EXPECT_EQ(line.data(), before) << "no memory asked for";
}

TEST(LinesTest, WhatIsSaidOfAnEntryByItsOutcome) {
  static const struct {
    int result;
    const char* said;
  } kCases[] = {
      {0, "  "},
      {kKeptDirectory, "  (nicht gelöscht: Verzeichnis)"},
      {kKeptReadOnly, "  (nicht gelöscht: schreibgeschützt)"},
      {kKeptDevice, "  (nicht gelöscht: Gerätedatei)"},
      {kKeptSocketInUse, "  (nicht gelöscht: in Gebrauch)"},
      {kKeptSocket, "  (nicht gelöscht: Socket)"},
      {kKeptLocked, "  (nicht gelöscht: gesperrt)"},
      {-EACCES, "  (nicht gelöscht: keine Berechtigung)"},
      {-EPERM, "  (nicht gelöscht: keine Berechtigung)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(EntryOutcomeText(c.result), c.said);
  }
  EXPECT_EQ(EntryOutcomeText(-EBUSY), "  (nicht gelöscht: " + SystemErrorText(-EBUSY) + ")");
}

TEST(LinesTest, LinesOfDirectoriesAndOfWhatCouldNotBeRead) {
  const std::string eio = SystemErrorText(-EIO);
  const struct {
    std::string line;
    std::string expected;
  } kCases[] = {
      {std::string(SubdirectoryText(false)), "     (Unterverzeichnis)"},
      {std::string(SubdirectoryText(true)), "     (Unterverzeichnis)  (nicht gelöscht: gesperrt)"},
      {NotReadLine("/tmp/d/", "f", -EACCES), "/tmp/d/f  (nicht gelesen: keine Berechtigung)"},
      {NotReadLine("/tmp/d/", "f", -EIO), "/tmp/d/f  (nicht gelesen: " + eio + ")"},
      {ListingFailedLine("/tmp/d/", -EIO), "/tmp/d/  (nicht ganz gelesen: " + eio + ")"},
      {NotRemovedLine(0), "Verzeichnis kann noch nicht gelöscht werden"},
      {NotRemovedLine(-EACCES),
       "Verzeichnis kann noch nicht gelöscht werden (nicht geöffnet: keine Berechtigung)"},
      {DirectoryProblemLine("/tmp", kRefusedFileSystemRoot),
       "Verzeichnis /tmp ist die Wurzel des Dateisystems und wird nie bereinigt"},
      {DirectoryProblemLine("/x", -ENOENT),
       "Verzeichnis /x kann nicht geöffnet werden: " + SystemErrorText(-ENOENT)},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.line, c.expected);
}

}  // namespace

// What a rank that died may have left unshown is counted in lines of at
// least this length: no deletion's line in the directory is shorter, a
// path cut in the middle included.
TEST(LinesTest, NoDeletionLineIsShorterThanTheShortest) {
  const std::string kUmlaut = "\xc3\xa4";
  // Over the limit with any name, so its path is cut; two-byte characters can leave the cut path a
  // little below the limit, which the bound must allow for.
  std::string deep = "/s/";
  while (deep.size() < kLongestShownPath + 100) deep += kUmlaut + "/";
  for (const std::string& directory : {std::string("/"), std::string("/scratch/a b/"), deep}) {
    for (const char* date : {"01.01.2020", "01.01.1"}) {
      for (const std::string& name : {std::string("n"), kUmlaut, std::string(300, 'x')}) {
        std::string line;
        AppendEntryStart(line, date, name, directory);
        line += EntryOutcomeText(0) + "\n";
        EXPECT_GE(line.size(), ShortestDeletionLine(directory)) << directory.size() << name;
      }
    }
  }
  // The loop would also accept a bound that is far too low, so this case fixes its value: 7 for
  // the date, 4 blanks, 1 for the name, 3 blanks, 4 for the path, 2 blanks and the line break make
  // 22.
  EXPECT_EQ(std::string("01.01.1    n   /s/n  \n").size(), ShortestDeletionLine("/s/"));
}
