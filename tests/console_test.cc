/*
 * Checks the console's output layer byte by byte, together with the cursor position it tracks
 * itself, on an imitated screen of 80 columns and 25 rows or on an imitated file. A test of the
 * output starts a capture, which also puts the cursor at column 1 of row 1, runs console calls,
 * then compares the bytes taken and often the cursor. Taking the output empties it, so a test can
 * throw away the bytes of its preparation first. The capture's flags choose terminal or file,
 * colours, and the journal. The escaping of names for display is checked apart, as a plain
 * function from text to text.
 */
#include "platform/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kEsc = '\x1b';
// Exactly as wide as the captured screen, so its last dash fills column 80 and causes the wrap;
// one dash more lands on the next row.
const std::string kRule80(80, '-');

// A terminal with colours. Loops call it again for each case, because the cursor would otherwise
// stay where the case before left it.
void CaptureTerminal() { CaptureConsoleOutput(true, 80, 25, true); }

TEST(SetTextColorTest, WritesTheSequenceForEachPaletteColour) {
  // The palette numbers blue as 1 and red as 4, while the terminal's codes have them the other way
  // round, so the lowest and the highest of the three colour bits change places: 3 (011) becomes
  // 36 (110), 6 (110) becomes 33 (011). From 8 on, "1;" is added for the bright shade: 9 is 8 + 1,
  // hence "1;34". The leading 0 drops earlier attributes and 40 sets the black background.
  static const struct {
    int color;
    const char* sequence;
  } kCases[] = {
      {0, "\x1b[0;40;30m"},    {1, "\x1b[0;40;34m"},    {2, "\x1b[0;40;32m"},
      {3, "\x1b[0;40;36m"},    {4, "\x1b[0;40;31m"},    {5, "\x1b[0;40;35m"},
      {6, "\x1b[0;40;33m"},    {7, "\x1b[0;40;37m"},    {8, "\x1b[0;40;1;30m"},
      {9, "\x1b[0;40;1;34m"},  {10, "\x1b[0;40;1;32m"}, {11, "\x1b[0;40;1;36m"},
      {12, "\x1b[0;40;1;31m"}, {13, "\x1b[0;40;1;35m"}, {14, "\x1b[0;40;1;33m"},
      {15, "\x1b[0;40;1;37m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.color);
    CaptureTerminal();
    SetTextColor(c.color);
    EXPECT_EQ(TakeCapturedOutput(), c.sequence);
    // A colour sequence takes no cell on the screen, so it must not be counted as text.
    EXPECT_EQ(CursorColumn(), 1);
    EXPECT_EQ(CursorRow(), 1);
  }
}

TEST(SetTextColorTest, WritesNothingWithoutColours) {
  CaptureConsoleOutput(true, 80, 25, false);
  SetTextColor(14);
  WriteStr("x");
  SetTextColor(7);
  EXPECT_EQ(TakeCapturedOutput(), "x");
}

// The end sets the terminal's own colours back, once colours were written.
TEST(RestoreConsoleTest, SetsTheColoursBackAtTheEnd) {
  // The reset comes before the line end, and only where a sequence really went out: with colours
  // off, setting one leaves nothing to undo. The line end itself belongs to the terminal, whose
  // cursor stands behind the "x"; a file gets neither.
  static const struct {
    bool terminal;
    bool colors;
    bool color_set;
    const char* expected;
  } kCases[] = {
      {true, true, true, "\x1b[0;40;37mx\x1b[0m\r\n"},
      {true, true, false, "x\r\n"},
      {true, false, true, "x\r\n"},
      {false, false, true, "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.terminal << c.colors << c.color_set);
    CaptureConsoleOutput(c.terminal, 80, 25, c.colors);
    if (c.color_set) SetTextColor(7);
    WriteStr("x");
    RestoreConsole();
    EXPECT_EQ(TakeCapturedOutput(), c.expected);
  }
}

// The shell's prompt must start on an empty row below the last text, at
// column 1, wherever the program left the cursor.
TEST(RestoreConsoleTest, LeavesTheCursorBelowTheLowestText) {
  // Three lines of text leave the cursor on row 4, the first row below them. Moved up to row 2, it
  // must come back down to 4, or the prompt would overwrite text; on row 6 it is low enough
  // already and only its column goes back to 1.
  static const struct {
    const char* label;
    int goto_row;  // where the cursor is put last, 0 for nowhere
    int expected_row;
  } kCases[] = {
      {"after a line end", 0, 4},
      {"moved back up into the text", 2, 4},
      {"moved below the text", 6, 6},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    CaptureConsoleOutput(true, 80, 25, false);
    ClearScreen();
    for (int row = 1; row <= 3; ++row) {
      WriteStr("text");
      WriteLF();
    }
    if (c.goto_row != 0) GotoXY(5, c.goto_row);
    RestoreConsole();
    EXPECT_EQ(CursorColumn(), 1);
    EXPECT_EQ(CursorRow(), c.expected_row);
  }
  // A full row of the last column is followed by an empty row at once.
  CaptureConsoleOutput(true, 80, 25, false);
  // 80 dashes fill row 1 and the last one stands on row 2, so the end is row 3, although the
  // cursor was moved to row 1 in between.
  WriteStr(std::string(81, '-'));
  GotoXY(1, 1);
  RestoreConsole();
  EXPECT_EQ(CursorRow(), 3);
  EXPECT_EQ(CursorColumn(), 1);
}

TEST(GotoXYTest, MovesOnlyToPositionsOnTheScreen) {
  // The sequence names the row before the column: column 80, row 25 gives "25;80". A position
  // outside 1 to 80 or 1 to 25 is ignored as a whole, not moved to the nearest edge.
  static const struct {
    int column;
    int row;
    const char* sequence;  // empty: the cursor stays at column 5, row 3
  } kCases[] = {
      {1, 1, "\x1b[1;1H"}, {1, 10, "\x1b[10;1H"}, {1, 14, "\x1b[14;1H"}, {80, 25, "\x1b[25;80H"},
      {1, 0, ""},          {0, 10, ""},           {81, 1, ""},           {1, 26, ""},
      {-1, -1, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.column << "," << c.row);
    CaptureTerminal();
    // No case aims at this start, so a move that was refused can be told from one that was made.
    GotoXY(5, 3);
    TakeCapturedOutput();
    GotoXY(c.column, c.row);
    EXPECT_EQ(TakeCapturedOutput(), c.sequence);
    bool moved = c.sequence[0] != '\0';
    EXPECT_EQ(CursorColumn(), moved ? c.column : 5);
    EXPECT_EQ(CursorRow(), moved ? c.row : 3);
  }
}

TEST(ClearScreenTest, ClearsAndHomesTheCursor) {
  CaptureTerminal();
  // Away from the corner first, or the check of the cursor would hold even if clearing did not
  // move it.
  GotoXY(7, 9);
  TakeCapturedOutput();
  ClearScreen();
  EXPECT_EQ(TakeCapturedOutput(), "\x1b[H\x1b[2J");
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 1);
}

TEST(WriteLFTest, FullRowThenLineEndLeavesAnEmptyRow) {
  CaptureTerminal();
  // The wrap belongs to writing the 80th character, not the 81st; that is why the line end that
  // follows leaves row 2 empty.
  WriteStr(kRule80);
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 2);
  WriteLF();
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 3);
  // The wrap is written at once, so an xterm-like terminal agrees.
  EXPECT_EQ(TakeCapturedOutput(), kRule80 + "\r\n\r\n");
}

TEST(WriteLFTest, RuleOf81FromRow14EndsOnRow16) {
  CaptureTerminal();
  GotoXY(1, 14);
  // The first 80 dashes take row 14 and the last one takes column 1 of row 15, from where the line
  // end leads to row 16.
  WriteStr(kRule80 + "-");
  EXPECT_EQ(CursorColumn(), 2);
  EXPECT_EQ(CursorRow(), 15);
  WriteLF();
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 16);
  EXPECT_EQ(TakeCapturedOutput(), "\x1b[14;1H" + kRule80 + "\r\n-\r\n");
}

TEST(WriteLFTest, BottomRowStaysTheBottomRow) {
  CaptureTerminal();
  GotoXY(1, 25);
  // At the bottom a terminal scrolls instead of moving down, so the tracked row must stop at 25,
  // for a line end as for a wrap.
  WriteLF();
  EXPECT_EQ(CursorRow(), 25);
  WriteStr(kRule80);
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 25);
}

TEST(WriteStrTest, CountsDisplayColumnsOfUtf8Text) {
  static const struct {
    const char* text;
    int column;  // after writing from column 1 of row 1
  } kCases[] = {
      {"\xc3\xa4", 2},                // ä: two bytes, one column
      {"die \xc3\xa4lter als ", 15},  // "die älter als "
      {"L\xc3\xb6schaktion", 12},     // Löschaktion
      {"\xe6\xbc\xa2", 3},            // a wide character takes two columns
      {"a\xcc\x88", 2},               // a combining mark takes none
      {"\xff", 2},                    // an invalid byte shows as one cell
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CaptureTerminal();
    WriteStr(c.text);
    // The bytes pass through unchanged, the invalid one too; only the count of columns depends on
    // what they mean.
    EXPECT_EQ(TakeCapturedOutput(), c.text);
    EXPECT_EQ(CursorColumn(), c.column);
    EXPECT_EQ(CursorRow(), 1);
  }
}

TEST(WriteStrTest, MultiByteCharacterInTheLastColumnWraps) {
  CaptureTerminal();
  // The character's two bytes count as one cell, column 80, and the wrap follows after both; a
  // break between them would tear the character.
  WriteStr(std::string(79, 'x') + "\xc3\xa4");
  EXPECT_EQ(TakeCapturedOutput(), std::string(79, 'x') + "\xc3\xa4\r\n");
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 2);
}

TEST(WriteStrTest, WideCharacterThatDoesNotFitStartsTheNextRow) {
  CaptureTerminal();
  GotoXY(80, 1);
  TakeCapturedOutput();
  // Two columns are needed and only column 80 is left, so the line break goes out before the
  // character, which then covers columns 1 and 2 of row 2.
  WriteStr("\xe6\xbc\xa2");
  EXPECT_EQ(TakeCapturedOutput(), "\r\n\xe6\xbc\xa2");
  EXPECT_EQ(CursorColumn(), 3);
  EXPECT_EQ(CursorRow(), 2);
}

TEST(WriteStrTest, LineBreakInsideATextMovesTheCursor) {
  CaptureTerminal();
  // The break inside the text sets the column back to 1, and the 22 characters after it end at
  // column 23. A "\r\n" given to a terminal is not doubled.
  WriteStr("Exception occured: x\r\nProgram is terminated.");
  EXPECT_EQ(CursorColumn(), 23);
  EXPECT_EQ(CursorRow(), 2);
  EXPECT_EQ(TakeCapturedOutput(), "Exception occured: x\r\nProgram is terminated.");
}

TEST(WriteNumberTest, WritesDecimal) {
  static const struct {
    long value;
    const char* text;
  } kCases[] = {{0, "0"}, {60, "60"}, {-5, "-5"}, {-40000, "-40000"}, {32507, "32507"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    CaptureTerminal();
    WriteNumber(c.value);
    EXPECT_EQ(TakeCapturedOutput(), c.text);
  }
}

TEST(FileOutputTest, WritesTextAndLineFeedsOnly) {
  CaptureConsoleOutput(false, 80, 25, false);
  // Clearing, colours and cursor moves leave no trace in a file. Nor is there a wrap: the comma
  // follows the 80th dash directly, and "\r\n" inside a text shrinks to "\n".
  ClearScreen();
  WriteLF();
  WriteStr("Fegaus von Q.Wexl ");
  WriteLF();
  SetTextColor(14);
  WriteStr(kRule80);
  WriteChar(',');
  GotoXY(1, 10);
  WriteNumber(-7);
  WriteLF();
  WriteStr("a\r\nb");
  std::string output = TakeCapturedOutput();
  EXPECT_EQ(output, "\nFegaus von Q.Wexl \n" + kRule80 + ",-7\na\nb");
  EXPECT_EQ(output.find(kEsc), std::string::npos);
  EXPECT_EQ(output.find('\r'), std::string::npos);
}

// In the journal every line, an empty one too, begins with its priority; a
// priority set after the line has begun is too late for it, and after a
// line end lines are information again. Elsewhere nothing is added.
TEST(FileOutputTest, JournalLinesBeginWithTheirPriority) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal);
    CaptureConsoleOutput(false, 80, 25, false, journal);
    SetLinePriority(kLineWarning);
    WriteStr("kept");
    // Too late for "kept", which already began with <4>, and it does not carry over either: the
    // line end drops it, so "deleted" gets <6>. Likewise the notice holds for "counts" alone,
    // since the break inside that text ends its line.
    SetLinePriority(kLineError);
    WriteLF();
    WriteStr("deleted");
    WriteLF();
    SetLinePriority(kLineError);
    WriteLF();
    SetLinePriority(kLineNotice);
    WriteStr("counts\r\nnext");
    WriteLF();
    std::string expected = journal ? "<4>kept\n<6>deleted\n<3>\n<5>counts\n<6>next\n"
                                   : "kept\ndeleted\n\ncounts\nnext\n";
    EXPECT_EQ(TakeCapturedOutput(), expected);
  }
  // A terminal is never the journal.
  CaptureConsoleOutput(true, 80, 25, false, true);
  SetLinePriority(kLineError);
  WriteStr("x");
  EXPECT_EQ(TakeCapturedOutput(), "x");
}

TEST(DisplayTextTest, EscapesWhatATerminalWouldActOn) {
  // Newline and tab have short forms; other escaped characters are written byte by byte in
  // hexadecimal, so U+202E becomes three escapes. Doubling the backslash keeps a real newline
  // apart from a name that contains the characters "\n". In the table, the NUL case needs its
  // length of 3, or the text would stop after "a", and the C1 case is split because "\x9b" would
  // otherwise take the following "b" as a further digit.
  static const struct {
    const char* name;
    std::string text;
    std::string shown;
  } kCases[] = {
      {"plain", "report.txt", "report.txt"},
      {"newline", "a\nb", "a\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"escape", "x\x1b[2Jy", "x\\x1b[2Jy"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"delete", "a\x7f", "a\\x7f"},
      {"backslash doubled", "a\\b", "a\\\\b"},
      {"backslash n apart from newline", "a\\nb", "a\\\\nb"},
      {"backslash x apart from escape", "\\x1b", "\\\\x1b"},
      {"umlaut kept", "\xc3\xa4rger", "\xc3\xa4rger"},
      {"wide kept", "\xe6\xbc\xa2\xf0\x9f\x98\x80", "\xe6\xbc\xa2\xf0\x9f\x98\x80"},
      {"latin-1 byte", "\xe4rger", "\\xe4rger"},
      {"lone continuation", "a\x80", "a\\x80"},
      {"cut sequence", "a\xe6\xbc", "a\\xe6\\xbc"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"C1 control",
       "a\xc2\x9b"
       "b",
       "a\\xc2\\x9bb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      // Characters that show as nothing or turn the text round.
      {"right-to-left override", "invoice\u202Etxt.exe", "invoice\\xe2\\x80\\xaetxt.exe"},
      {"left-to-right embedding", "\u202Ax", "\\xe2\\x80\\xaax"},
      {"pop directional formatting", "x\u202C", "x\\xe2\\x80\\xac"},
      {"zero-width space", "a\u200Bb", "a\\xe2\\x80\\x8bb"},
      {"right-to-left mark", "a\u200Fb", "a\\xe2\\x80\\x8fb"},
      {"first strong isolate", "\u2068a\u2069", "\\xe2\\x81\\xa8a\\xe2\\x81\\xa9"},
      {"right-to-left isolate", "\u2067a", "\\xe2\\x81\\xa7a"},
      {"arabic letter mark", "a\u061Cb", "a\\xd8\\x9cb"},
      {"byte order mark", "\uFEFFname", "\\xef\\xbb\\xbfname"},
      {"line separator", "a\u2028b", "a\\xe2\\x80\\xa8b"},
      {"paragraph separator", "a\u2029b", "a\\xe2\\x80\\xa9b"},
      {"word joiner", "a\u2060b", "a\\xe2\\x81\\xa0b"},
      {"soft hyphen", "a\u00ADb", "a\\xc2\\xadb"},
      {"hangul filler", "\u3164", "\\xe3\\x85\\xa4"},
      {"tag character", "a\U000E0041", "a\\xf3\\xa0\\x81\\x81"},
      {"C1 next line", "a\u0085b", "a\\xc2\\x85b"},
      {"no-break space kept", "a\u00A0b", "a\u00A0b"},
      {"arabic kept", "\u0645\u0644\u0641", "\u0645\u0644\u0641"},
      {"hebrew kept", "\u05E7\u05D5\u05D1\u05E5", "\u05E7\u05D5\u05D1\u05E5"},
      {"combining accent kept", "e\u0301", "e\u0301"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayText(c.text), c.shown);
  }
}

}  // namespace
