/*
 * Checks how text is taken apart and measured for display: decoding UTF-8 one sequence at a time,
 * counting the terminal cells of a character, and telling control and invisible characters from
 * the rest. Each test runs a table of cases, and the cell widths need PrepareCellWidths before the
 * first query.
 */
#include "platform/display_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecodeUtf8Test, TakesWholeSequencesAndRefusesTheRest) {
  // Length 0 means refused. The refused rows cover a value past U+10FFFF, a surrogate, sequences
  // longer than their value needs, and sequences that are cut short or broken.
  static const struct {
    const char* name;
    std::string text;
    size_t pos;
    size_t length;
    char32_t code_point;
  } kCases[] = {
      {"ASCII", "ab", 1, 1, U'b'},
      {"two bytes", "x\xc3\xa4", 1, 2, U'\u00e4'},
      {"three bytes", "\xe6\xbc\xa2", 0, 3, U'\u6f22'},
      {"four bytes", "\xf0\x9f\x98\x80", 0, 4, U'\U0001F600'},
      {"last code point", "\xf4\x8f\xbf\xbf", 0, 4, U'\U0010FFFF'},
      {"past the last code point", "\xf4\x90\x80\x80", 0, 0, 0},
      {"lone continuation", "\x80", 0, 0, 0},
      {"overlong two bytes", "\xc0\xaf", 0, 0, 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0, 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0, 0},
      {"cut at the end", "a\xe6\xbc", 1, 0, 0},
      {"continuation missing", "\xc3x", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char32_t code_point = 0;
    size_t length = DecodeUtf8(c.text, c.pos, code_point);
    EXPECT_EQ(length, c.length);
    // On a refusal the code point is not looked at, so the 0 in those rows is only a filler.
    if (length != 0) {
      EXPECT_EQ(code_point, c.code_point);
    }
  }
}

TEST(CellWidthTest, CountsTheCellsATerminalGives) {
  PrepareCellWidths();
  // A combining accent takes no cell of its own, and an unassigned code point counts as one.
  static const struct {
    const char* name;
    char32_t code_point;
    int width;
  } kCases[] = {
      {"ASCII", U'a', 1},
      {"umlaut", U'\u00e4', 1},
      {"CJK", U'\u6f22', 2},
      {"emoji", U'\U0001F600', 2},
      {"combining accent", U'\u0301', 0},
      {"unassigned", U'\U000EFFFF', 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CellWidth(c.code_point), c.width);
  }
}

TEST(ControlAndInvisibleTest, TellTheCharactersThatMustBeEscaped) {
  static const struct {
    char32_t code_point;
    bool control;
    bool invisible;
  } kCases[] = {
      {0x00, true, false},    {0x1f, true, false},     {0x20, false, false},
      {0x7e, false, false},   {0x7f, true, false},     {0x9f, true, false},
      {0xa0, false, false},   {0xad, false, true},     {0x200b, false, true},
      {0x202e, false, true},  {0x202f, false, false},  {0xfeff, false, true},
      {0xe0041, false, true}, {0xe1000, false, false}, {0x6f22, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.code_point));
    EXPECT_EQ(IsControl(c.code_point), c.control);
    EXPECT_EQ(IsInvisible(c.code_point), c.invisible);
  }
}

}  // namespace
