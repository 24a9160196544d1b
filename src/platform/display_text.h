// Text as a terminal shows it: UTF-8 decoding, the cells a character takes,
// and names made safe to show. Pure functions of their arguments; the cell
// widths come from the C.UTF-8 tables whatever locale the user has, since the
// program's text is always written as UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Loads the C.UTF-8 width tables once, so that later width lookups ask for no
// memory. Without them (no C.UTF-8 locale), widths come from the locale in use.
void PrepareCellWidths();

// Length of the UTF-8 sequence at `text[pos]` (1 to 4) with its code point
// in `code_point`, or 0 when the bytes there are not valid UTF-8 (overlong
// forms, surrogates, a cut sequence and code points past U+10FFFF included).
size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& code_point);

// True for the C0 controls, DEL and the C1 controls.
bool IsControl(char32_t code_point);

// True for characters that a terminal shows as nothing, or that reorder or
// break the text around them: Unicode's default-ignorable code points and
// the line and paragraph separators.
bool IsInvisible(char32_t code_point);

// The terminal cells `code_point` (no control) takes: 1 for ASCII, 2 for a
// wide character, 0 for a combining one; 1 where the tables know nothing.
int CellWidth(char32_t code_point);

// Makes a text safe to show: control characters (C0, DEL, C1), characters
// that show as nothing or reorder the text (zero-width characters,
// bidirectional controls such as U+202E, the byte order mark, the line and
// paragraph separators and the other default-ignorable code points) and
// bytes that are not UTF-8 are written as "\xNN" escapes, one per byte
// (and "\n", "\t" as such), a backslash as "\\"; the rest is kept. So
// every shown text stands for one text, and reads as it is.
std::string DisplayText(std::string_view text);
