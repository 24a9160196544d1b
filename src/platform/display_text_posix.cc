#include <locale.h>
#include <wchar.h>

#include "platform/display_text.h"

namespace {

locale_t width_locale = static_cast<locale_t>(0);

}  // namespace

void PrepareCellWidths() {
  if (width_locale != static_cast<locale_t>(0)) return;
  width_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
}

size_t DecodeUtf8(std::string_view text, size_t pos, char32_t& code_point) {
  unsigned char lead = static_cast<unsigned char>(text[pos]);
  size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code_point = lead & 0x1f;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0f;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (pos + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (next & 0x3f);
  }
  if (code_point < minimum || code_point > 0x10ffff) return 0;
  if (code_point >= 0xd800 && code_point <= 0xdfff) return 0;
  return length;
}

bool IsControl(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

// A name holding one of these would look like another name, or make its
// line read falsely ("txt.exe" shown as "exe.txt"). The ranges: zero-width
// characters, the bidirectional controls and marks, the Arabic letter mark,
// fillers, variation selectors, tags, the byte order mark, the line and
// paragraph separators.
bool IsInvisible(char32_t code_point) {
  static constexpr struct {
    char32_t first;
    char32_t last;
  } kRanges[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5},   {0x180B, 0x180F}, {0x200B, 0x200F},   {0x2028, 0x202E},
      {0x2060, 0x206F},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF},
  };
  if (code_point < 0xAD) return false;
  for (const auto& range : kRanges) {
    if (code_point >= range.first && code_point <= range.last) return true;
  }
  return false;
}

int CellWidth(char32_t code_point) {
  if (code_point < 0x80) return 1;
  locale_t previous = static_cast<locale_t>(0);
  if (width_locale != static_cast<locale_t>(0)) previous = uselocale(width_locale);
  int width = wcwidth(static_cast<wchar_t>(code_point));
  if (previous != static_cast<locale_t>(0)) uselocale(previous);
  return width < 0 ? 1 : width;
}

std::string DisplayText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII, nearly every name, is copied in whole runs: a pass
    // shows each path of the tree, and byte by byte this was its main cost.
    size_t plain_end = pos;
    while (plain_end < text.size() && text[plain_end] >= 0x20 && text[plain_end] < 0x7f &&
           text[plain_end] != '\\') {
      ++plain_end;
    }
    shown.append(text.substr(pos, plain_end - pos));
    pos = plain_end;
    if (pos == text.size()) break;
    char32_t code_point = 0;
    size_t length = DecodeUtf8(text, pos, code_point);
    if (length == 1 && code_point == '\\') {
      // Doubled, so that a shown "\n" is never a name with a backslash.
      shown += "\\\\";
    } else if (length > 0 && !IsControl(code_point) && !IsInvisible(code_point)) {
      shown.append(text.substr(pos, length));
    } else if (length == 1 && code_point == '\n') {
      shown += "\\n";
    } else if (length == 1 && code_point == '\t') {
      shown += "\\t";
    } else {
      // A C1 control or an invisible character shows each of its bytes, so
      // no escape is ambiguous.
      if (length == 0) length = 1;
      for (size_t i = 0; i < length; ++i) {
        unsigned char byte = static_cast<unsigned char>(text[pos + i]);
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0x0f];
      }
    }
    pos += length;
  }
  return shown;
}
