/*
 * Tests the way from the shell's words and the environment to an age text and a directory mask,
 * then the question whether that mask names the root, and last the screen texts that show both.
 * Words come out of GetArgument with an empty string for a word not given, and ResolveSettings
 * fills such gaps from a default or from TMP and TMPDIR. The environment and the working directory
 * belong to the whole process, so tests that change them put them back. The screen tests compare
 * exact bytes and then the cursor's place, and so depend on where the capture starts.
 */
#include "purge/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/output.h"
#include "platform/terminal.h"
#include "purge/options.h"

namespace {

// Sets TMP (or another variable) or removes it for the life of the object,
// then puts it back.
struct ScopedTmp {
  // No value removes the variable, while an empty string sets it to nothing; the tests need both
  // states, because a program can tell them apart.
  explicit ScopedTmp(const std::optional<std::string>& value, const char* name = "TMP")
      : name_(name) {
    const char* old = getenv(name_);
    // The text is copied before the variable changes, since the pointer from getenv may no longer
    // hold the old value after setenv or unsetenv.
    if (old != nullptr) saved_ = old;
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ~ScopedTmp() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

  // Kept as a pointer, not a copy: the name must outlive the object, as a string literal does.
  const char* name_;
  // Without a value when the variable was not set at the start, so that the destructor removes it
  // instead of leaving an empty one behind.
  std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------
// The shell's words.

TEST(GetArgumentTest, GivesTheShellsWordsAsTheyAre) {
  const std::vector<std::string> words = {"7", "/x/v>w \"p|q\" l<m"};
  // Words count from 1 and the program's name is not among them; a number past the last word gives
  // an empty string.
  EXPECT_EQ(GetArgument(words, 1), "7");
  EXPECT_EQ(GetArgument(words, 2), "/x/v>w \"p|q\" l<m");
  EXPECT_EQ(GetArgument({}, 1), "");
  EXPECT_EQ(GetArgument({}, 2), "");
  // Two quote characters are a word of length two, not an empty word: quotes were the shell's
  // business and are not taken off again.
  EXPECT_EQ(GetArgument({"\"\""}, 1), "\"\"");
  EXPECT_EQ(GetArgument({" 5 "}, 1), " 5 ");
  EXPECT_EQ(GetArgument({" 5 "}, 2), "");
}

TEST(GetEnvironmentTest, GivesTheWholeValueOrNothing) {
  {
    ScopedTmp tmp(std::nullopt);
    EXPECT_EQ(GetEnvironment("TMP"), "");
  }
  {
    // Braces are needed here: with parentheses the line would declare a function named tmp instead
    // of an object, and the variable would stay unchanged.
    ScopedTmp tmp{std::string()};
    EXPECT_EQ(GetEnvironment("TMP"), "");
  }
  {
    ScopedTmp tmp(std::string(" /var/tmp "));
    EXPECT_EQ(GetEnvironment("TMP"), " /var/tmp ");
  }
  {
    // Never cut: a shortened path could name another directory.
    std::string long_path = "/" + std::string(400, 'd');
    ScopedTmp tmp(long_path);
    EXPECT_EQ(GetEnvironment("TMP"), long_path);
  }
}

// ---------------------------------------------------------------------------
// Numbers and the age limit.

TEST(ParseNumberTest, AcceptedTexts) {
  struct Case {
    const char* text;
    // The number modulo 2^32, read as signed: 4294967326 is 2^32 + 30 and gives 30, 2147483648
    // gives the lowest int32_t, and -4294967295 gives 1. Wrapping is no failure here;
    // AcceptedDaysText is the stricter check.
    int32_t value;
  };
  static const Case kCases[] = {
      {"0", 0},
      {"5", 5},
      {"007", 7},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {" 5 ", 5},
      {"   5", 5},
      {"5   ", 5},
      {"$1E", 30},
      {"$1e", 30},
      {"$ff", 255},
      {"$7FFFFFFF", 2147483647},
      {"$FFFFFFFF", -1},
      {"$100000000", 0},
      {"4294967326", 30},
      {"4294967296", 0},
      {"2147483648", -2147483647 - 1},
      {"99999999999", 1215752191},
      {"-40000", -40000},
      {"-4294967295", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("text [") + c.text + "]");
    // A value that no case expects, so a call that returns true without storing a number fails the
    // comparison below.
    int32_t value = 12345;
    EXPECT_TRUE(ParseNumber(c.text, value));
    EXPECT_EQ(value, c.value);
  }
}

TEST(ParseNumberTest, RejectedTexts) {
  // Blanks may stand around a number but not inside it, and a tab or line feed is no blank. A sign
  // goes with decimal digits alone, once and directly before them; hexadecimal digits need "$" in
  // front, so "1E" fails where "$1E" is 30.
  static const char* const kTexts[] = {
      "",    "   ", "5x",  "1E", "1.5",  "--5", "-$5", "$-5", "+", "-",    "$",   "+-5",
      "5 5", "- 5", "$ 5", "$G", "0x10", "\t5", "5\t", "5\n", "٣", "$1E.", "+$1",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(std::string("text [") + text + "]");
    int32_t value = 0;
    EXPECT_FALSE(ParseNumber(text, value));
  }
}

// A day count is taken as written: a number that only wraps round into the
// range (modulo 2^32, or in its low 16 bits) is refused.
TEST(AcceptedDaysTextTest, TakesDayCountsFromMinus32768To32507AsWritten) {
  // Examples of the wrapping: -40000 has the same low 16 bits as 25536, and $10000001E is 2^32 +
  // 30, yet both are refused. Length by itself is no reason to refuse, as leading zeros add
  // nothing: the long text ending in 1E is still 30. The upper limit reads the same in both
  // notations, $7EFB being 32507.
  static const struct {
    const char* text;
    bool accepted;
  } kCases[] = {
      {"30", true},
      {"0", true},
      {"-0", true},
      {"-1", true},
      {"32507", true},
      {"$7EFB", true},
      {"-32768", true},
      {"-$8000", false},  // no sign before "$"
      {" -32768 ", true},
      {"$00000000000000001E", true},
      {"000000000000000000000030", true},
      {"32508", false},
      {"-32769", false},
      {"-40000", false},
      {"-65537", false},
      {"65536", false},
      {"4294967295", false},
      {"4294967296", false},
      {"4294967326", false},
      {"$FFFFFFFF", false},
      {"$100000000", false},
      {"$10000001E", false},
      {"2147483648", false},
      {"-2147483648", false},
      {"-4294967295", false},
      {"99999999999999999999999999", false},
      {"-99999999999999999999999999", false},
      {"", false},
      {"x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("text [") + c.text + "]");
    EXPECT_EQ(AcceptedDaysText(c.text), c.accepted);
  }
}

// Only age texts that the option parser lets through reach the settings:
// the empty word and numbers from -32768 to 32507, as written.
TEST(ResolveSettingsTest, AgeLimit) {
  struct Case {
    const char* given;
    const char* days_text;
    int16_t days_limit;
  };
  static const Case kCases[] = {
      {"", "30", 30},
      {"7", "7", 7},
      {"0", "0", 0},
      {"32507", "32507", 32507},
      {"$7EFB", "$7EFB", 32507},
      {"-5", "-5", -5},
      {"-32768", "-32768", -32768},
      {"$0000000000001E", "$0000000000001E", 30},
      {"007", "007", 7},
      {"+5", "+5", 5},
      {"$1E", "$1E", 30},
      {" 5 ", " 5 ", 5},  // a quoted age text keeps its blanks
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("age text [") + c.given + "]");
    // The array has no null pointer at its end, so the count passed to ParseOptions must be
    // exactly its three entries.
    const char* argv[] = {"fegaus", c.given, "/tmp"};
    ProgramOptions options;
    ASSERT_TRUE(ParseOptions(3, argv, options)) << options.refusal;
    std::string days = c.given;
    std::string mask = "/tmp";
    ResolveSettings(days, mask);
    // The text keeps its spelling and the number is worked out from it separately: "$7EFB" stays
    // "$7EFB" while DaysLimitOf gives 32507. An empty text is replaced by "30".
    EXPECT_EQ(days, c.days_text);
    EXPECT_EQ(DaysLimitOf(days), c.days_limit);
  }
}

// ---------------------------------------------------------------------------
// The directory mask.

TEST(ResolveSettingsTest, DirectoryMask) {
  // With 301 characters it is longer than a one-byte length can count, so a shortened path would
  // show in the comparison.
  const std::string long_directory = "/" + std::string(300, 'd');
  struct Case {
    std::string given;
    std::optional<std::string> tmp;
    std::string expected;
  };
  const Case kCases[] = {
      {"/tmp", std::nullopt, "/tmp/*.*"},
      {"/tmp/", std::nullopt, "/tmp/*.*"},
      {"/tmp/*.*", std::nullopt, "/tmp/*.*"},
      {"*.*", std::nullopt, "*.*"},
      {"/tmp/*.TMP", std::nullopt, "/tmp/*.TMP/*.*"},
      {"X*.*Y*.*", std::nullopt, "X*.*Y*.*/*.*"},
      {"*.*/", std::nullopt, "*.*/*.*"},
      {"scratch", std::nullopt, "scratch/*.*"},
      {"/tmp", std::string("/var/tmp"), "/tmp/*.*"},
      {"", std::nullopt, "/*.*"},
      {"", std::string(), "/*.*"},
      {"", std::string("/var/tmp"), "/var/tmp/*.*"},
      {"", std::string("/var/tmp/"), "/var/tmp/*.*"},
      {"", std::string("/var/tmp "), "/var/tmp /*.*"},
      {"", std::string("/"), "/*.*"},
      {"/", std::nullopt, "/*.*"},
      {"/*.*", std::nullopt, "/*.*"},
      {long_directory, std::nullopt, long_directory + "/*.*"},
      {"", long_directory, long_directory + "/*.*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("directory [" + c.given + "], TMP " + (c.tmp ? "[" + *c.tmp + "]" : "unset"));
    ScopedTmp tmp(c.tmp);
    ScopedTmp tmpdir(std::nullopt, "TMPDIR");
    std::string days = "30";
    std::string mask = c.given;
    ResolveSettings(days, mask);
    EXPECT_EQ(mask, c.expected);
  }
}

// TMPDIR, the name most Linux programs read, names the directory when
// neither a word nor TMP does.
TEST(ResolveSettingsTest, TmpdirWhenNeitherAWordNorTmpNamesADirectory) {
  struct Case {
    std::string given;
    std::optional<std::string> tmp;
    std::optional<std::string> tmpdir;
    // A given word goes before TMP, and TMP before TMPDIR. A variable that is set but empty counts
    // as not set: in the second row the empty TMP lets "/var/tmp/" through.
    std::string expected;
  };
  const Case kCases[] = {
      {"", std::nullopt, std::string("/var/tmp"), "/var/tmp/*.*"},
      {"", std::string(), std::string("/var/tmp/"), "/var/tmp/*.*"},
      {"", std::string("/tmp/a"), std::string("/tmp/b"), "/tmp/a/*.*"},
      {"/tmp/c", std::string("/tmp/a"), std::string("/tmp/b"), "/tmp/c/*.*"},
      {"/tmp/c", std::nullopt, std::string("/tmp/b"), "/tmp/c/*.*"},
      {"", std::nullopt, std::string(), "/*.*"},
      {"", std::nullopt, std::nullopt, "/*.*"},
      {"", std::nullopt, std::string("/"), "/*.*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("directory [" + c.given + "], TMP " + (c.tmp ? "[" + *c.tmp + "]" : "unset") +
                 ", TMPDIR " + (c.tmpdir ? "[" + *c.tmpdir + "]" : "unset"));
    ScopedTmp tmp(c.tmp);
    ScopedTmp tmpdir(c.tmpdir, "TMPDIR");
    std::string days = "30";
    std::string mask = c.given;
    ResolveSettings(days, mask);
    EXPECT_EQ(mask, c.expected);
  }
}

// From the shell's words to the settings, as the program takes them: the
// option parser first, then the settings.
TEST(ResolveSettingsTest, FromTheShellsWords) {
  struct Case {
    // Options do not count as words: from "--once", "-5", "--", "--x" the words are "-5" and
    // "--x". The "--" ends the options, which lets a directory name begin with two dashes.
    std::vector<const char*> argv;
    const char* days_text;
    const char* mask;
  };
  static const Case kCases[] = {
      {{"fegaus"}, "30", "/var/tmp/*.*"},
      {{"fegaus", "7", "/scratch/"}, "7", "/scratch/*.*"},
      {{"fegaus", "", "/tmp/x"}, "30", "/tmp/x/*.*"},
      {{"fegaus", "7", "/tmp/my dir"}, "7", "/tmp/my dir/*.*"},
      {{"fegaus", " 5 ", "/tmp/x"}, " 5 ", "/tmp/x/*.*"},
      {{"fegaus", "--once", "-5", "--", "--x"}, "-5", "--x/*.*"},
  };
  // Serves the row without words. TMPDIR needs no clearing here, because TMP goes before it.
  ScopedTmp tmp(std::string("/var/tmp"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    ProgramOptions options;
    ASSERT_TRUE(ParseOptions(static_cast<int>(c.argv.size()), c.argv.data(), options))
        << options.refusal;
    std::string days = GetArgument(options.words, 1);
    std::string mask = GetArgument(options.words, 2);
    ResolveSettings(days, mask);
    EXPECT_EQ(days, c.days_text);
    EXPECT_EQ(mask, c.mask);
  }
}

// Gives each test a new directory below /tmp. The names a test creates in it must also be listed
// in TearDown, or the directory stays behind.
class DirectoryMissingTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to the literal, because mkdtemp writes the final name over
    // the X's.
    char name[] = "/tmp/fegaus-settings-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // The entries go first, as rmdir takes only an empty directory. unlink removes the link
    // itself, so the root behind "to-root" is untouched, and errors are ignored because a test may
    // not have created every entry.
    unlink((dir_ + "/to-root").c_str());
    unlink((dir_ + "/to-here").c_str());
    rmdir((dir_ + "/sub").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(DirectoryMissingTest, TheRootUnderAnySpellingIsNoDirectory) {
  ASSERT_EQ(symlink("/", (dir_ + "/to-root").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
  // The counterpart to "to-root": a link to an ordinary directory, which shows that the target
  // decides and not the fact of being a link.
  ASSERT_EQ(symlink(dir_.c_str(), (dir_ + "/to-here").c_str()), 0);
  struct Case {
    std::string mask;
    bool missing;
  };
  const Case kCases[] = {
      {"/*.*", true},
      {"//*.*", true},
      {"///*.*", true},
      {"/./*.*", true},
      {"/tmp/../*.*", true},
      {"/tmp/../*.TMP", true},
      {dir_ + "/to-root/*.*", true},
      {dir_ + "/to-root/./*.*", true},
      {dir_ + "/*.*", false},
      {dir_ + "//*.*", false},
      {dir_ + "/sub/*.*", false},
      {dir_ + "/sub/../*.*", false},
      {dir_ + "/to-here/*.*", false},
      {dir_ + "/absent/*.*", false},
      {"/tmp/*.*", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(DirectoryMissing(DirectoryState(c.mask)), c.missing);
  }
}

// A mask without "/" lists the working directory.
TEST_F(DirectoryMissingTest, MaskWithoutSlashNamesTheWorkingDirectory) {
  // An open descriptor leads back to the starting directory without needing its path.
  int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(chdir("/"), 0);
  bool at_root = DirectoryMissing(DirectoryState("*.*"));
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  bool elsewhere = DirectoryMissing(DirectoryState("*.*"));
  bool parent_of_elsewhere = DirectoryMissing(DirectoryState("../../*.*"));
  // Later tests in this process would otherwise run in the temporary directory, which TearDown
  // removes.
  ASSERT_EQ(fchdir(saved), 0);
  close(saved);
  EXPECT_TRUE(at_root);
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(parent_of_elsewhere);  // /tmp/fegaus-settings-X/../..
}

// ---------------------------------------------------------------------------
// Header and abort ending, as bytes for an 80 x 25 terminal with colours.

constexpr char kYellow[] = "\x1b[0;40;1;33m";  // colour 14
// The leading 0 resets the attributes, so the bold of kYellow does not carry over into grey text.
constexpr char kGrey[] = "\x1b[0;40;37m";      // colour 7
constexpr char kLineEnd[] = "\r\n";
// A character in the last column sends the cursor to the next row at once.
constexpr char kWrap[] = "\r\n";
// Exactly as wide as the screen, so its last character causes the kWrap, and a kLineEnd after that
// leaves an empty row. It must be defined before the texts below, which are built from it in the
// order of their definitions.
const std::string kRule80(80, '-');

// Holds twelve line ends, counting both wraps, which takes the cursor from row 2 to row 14.
const std::string kHeaderForTmp =
    std::string("Fegaus von Q.Wexl ") + kLineEnd +                                                //
    kRule80 + kWrap + kLineEnd +                                                                  //
    "Alle Dateien im Verzeichnis " + kYellow + "/tmp/*.*" + kGrey + "," + kLineEnd +              //
    "die älter als " + kYellow + "30" + kGrey + " Tage sind, werden jetzt gelöscht" + kLineEnd +  //
    kLineEnd +                                                                                    //
    kYellow + "<Abbrechen>" + kGrey + " mit beliebiger Taste" + kLineEnd +                        //
    kLineEnd + kLineEnd + kLineEnd +                                                              //
    kRule80 + kWrap + kLineEnd;

// Row for row the same layout as kHeaderForTmp. Of the four line ends after the hint, the first
// ends its row and the other three are empty rows.
const std::string kHeaderWithoutColours =
    std::string("Fegaus von Q.Wexl ") + kLineEnd + kRule80 + kWrap + kLineEnd +
    "Alle Dateien im Verzeichnis /*.*," + kLineEnd +
    "die älter als -5 Tage sind, werden jetzt gelöscht" + kLineEnd + kLineEnd +
    "<Abbrechen> mit beliebiger Taste" + kLineEnd + kLineEnd + kLineEnd + kLineEnd + kRule80 +
    kWrap + kLineEnd;

// Goes to row 10, the middle one of the three empty rows below the hint. The text has 30
// characters and the blanks make it 78, short of the last column, so there is no wrap and one line
// end leads to row 11.
const std::string kAbortText =
    std::string("\x1b[10;1H") + "Das Programm wurde abgebrochen" + std::string(48, ' ') + kLineEnd;

// Starts at row 13. The rule is 81 characters long: 80 fill row 14 and wrap, and the last one
// stands alone in row 15. The change to grey comes after the line end, and the byte comparison
// depends on that order.
const std::string kConfigurationMessage =
    std::string("\x1b[13;1H") + kYellow +
    "In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen" + kLineEnd + kGrey + kRule80 +
    kWrap + "-" + kLineEnd;

// The screen as the program leaves it after clearing: the header starts on
// row 2.
void StartAtRowTwo(bool colors) {
  CaptureConsoleOutput(true, 80, 25, colors);
  WriteLF();
  // Throws away the bytes of the line feed but not the cursor's position, so a test compares just
  // what ShowHeader writes while the rows still count from 2.
  TakeCapturedOutput();
}

TEST(ShowHeaderTest, BytesAndRows) {
  StartAtRowTwo(true);
  ShowHeader("/tmp/*.*", "30");
  EXPECT_EQ(TakeCapturedOutput(), kHeaderForTmp);
  // Each of the two rules leaves an empty row behind it.
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 14);
}

TEST(ShowHeaderTest, NoColourSequencesWhenColoursAreOff) {
  StartAtRowTwo(false);
  ShowHeader("/*.*", "-5");
  EXPECT_EQ(TakeCapturedOutput(), kHeaderWithoutColours);
  EXPECT_EQ(CursorRow(), 14);
}

// Where no key can end a countdown, the hint's row stays empty and the rows
// below stay where they are.
TEST(ShowHeaderTest, WithoutTheKeyHintItsRowStaysEmpty) {
  StartAtRowTwo(false);
  ShowHeader("/*.*", "-5", false);
  std::string expected = kHeaderWithoutColours;
  std::string hint = "<Abbrechen> mit beliebiger Taste";
  // Takes out the words but leaves the line end after them, so the row count does not change. If
  // the hint's wording here and in kHeaderWithoutColours differed, erase would throw.
  expected.erase(expected.find(hint), hint.size());
  EXPECT_EQ(TakeCapturedOutput(), expected);
  EXPECT_EQ(CursorRow(), 14);
}

TEST(ShowHeaderTest, ControlCharactersInTheDirectoryAreShownEscaped) {
  StartAtRowTwo(false);
  ShowHeader("/tmp/a\tb\nc/*.*", "30");
  std::string output = TakeCapturedOutput();
  EXPECT_NE(output.find("Alle Dateien im Verzeichnis /tmp/a\\tb\\nc/*.*,\r\n"), std::string::npos)
      << output;
  // Still 14: a line feed written raw from the directory's name would have put the cursor one row
  // lower.
  EXPECT_EQ(CursorRow(), 14);
}

TEST(ShowAbortTest, KeyAbortWritesOnlyTheAbortText) {
  // No StartAtRowTwo is needed, since the abort text sets its own row and column before it writes.
  CaptureConsoleOutput(true, 80, 25, true);
  ShowAbort(false);
  EXPECT_EQ(TakeCapturedOutput(), kAbortText);
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 11);
}

TEST(ShowAbortTest, MissingDirectoryAddsTheConfigurationMessage) {
  CaptureConsoleOutput(true, 80, 25, true);
  ShowAbort(true);
  EXPECT_EQ(TakeCapturedOutput(), kAbortText + kConfigurationMessage);
  // The 81st "-" of the rule falls on row 15.
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 16);
}

}  // namespace
