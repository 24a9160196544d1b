#include "purge/settings.h"

#include <string_view>

#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace {

constexpr std::string_view kDefaultDaysText = "30";
// An age limit from here on is taken for a typing error.
constexpr int32_t kFirstRefusedDays = 32508;
constexpr std::string_view kPattern = "*.*";
constexpr std::string_view kNoDirectoryMask = "/*.*";

constexpr int kColorLightGrey = 7;
constexpr int kColorYellow = 14;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

uint32_t DigitValue(char c) {
  if (c >= 'a') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A') return static_cast<uint32_t>(c - 'A' + 10);
  return static_cast<uint32_t>(c - '0');
}

// Moves `pos` past the next word of `text` and returns it as written, quotes
// included. Only the blank separates words; a blank inside double quotes
// belongs to the word, and an unclosed quote runs to the end.
std::string_view TakeWord(std::string_view text, size_t& pos) {
  size_t start = pos;
  bool quoted = false;
  while (pos < text.size() && (quoted || text[pos] != ' ')) {
    if (text[pos] == '"') quoted = !quoted;
    ++pos;
  }
  return text.substr(start, pos - start);
}

void SkipBlanks(std::string_view text, size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
}

}  // namespace

bool TrimArgumentText(std::string& text) {
  size_t mark = text.find_first_of("|<>");
  if (mark != std::string::npos) {
    size_t end = mark;
    while (end > 0 && text[end - 1] == ' ') --end;
    text.resize(end);
    return true;
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return false;
}

std::string GetArgument(const std::string& argument_text, int index) {
  std::string_view text = argument_text;
  size_t pos = 0;
  // Only one leading blank: the one that separated the tail from the
  // program's name. A second one makes an empty first word.
  if (pos < text.size() && text[pos] == ' ') ++pos;
  std::string_view word = TakeWord(text, pos);
  for (int number = 1; number < index; ++number) {
    SkipBlanks(text, pos);
    if (pos >= text.size()) return std::string();
    word = TakeWord(text, pos);
  }
  if (!word.empty() && word.front() == '"') word.remove_prefix(1);
  if (!word.empty() && word.back() == '"') word.remove_suffix(1);
  return std::string(word);
}

bool ParseNumber(const std::string& text, int32_t& value) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  size_t last = text.find_last_not_of(' ');
  std::string_view digits = std::string_view(text).substr(first, last - first + 1);

  bool hexadecimal = false;
  bool negative = false;
  if (digits.front() == '$' || digits.front() == '-' || digits.front() == '+') {
    hexadecimal = digits.front() == '$';
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return false;
  }
  uint32_t base = hexadecimal ? 16 : 10;
  // Unsigned arithmetic: an overflow wraps around silently, as it always did.
  uint32_t sum = 0;
  for (char c : digits) {
    bool is_digit = hexadecimal ? IsHexDigit(c) : (c >= '0' && c <= '9');
    if (!is_digit) return false;
    sum = sum * base + DigitValue(c);
  }
  if (negative) sum = 0u - sum;
  value = static_cast<int32_t>(sum);
  return true;
}

void ResolveSettings(std::string& DaysText, std::string& DirectoryMask) {
  int32_t days = 0;
  if (DaysText.empty() || !ParseNumber(DaysText, days) || days >= kFirstRefusedDays) {
    DaysText = kDefaultDaysText;
  }

  // Neither the value of TMP nor an argument is ever cut: a shortened path
  // could name another, existing directory, which would then be purged.
  if (DirectoryMask.empty()) DirectoryMask = GetEnvironment("TMP");
  if (DirectoryMask.empty()) DirectoryMask = GetEnvironment("TMPDIR");

  size_t pattern_at = DirectoryMask.find(kPattern);
  bool ends_in_pattern =
      pattern_at != std::string::npos && pattern_at + kPattern.size() == DirectoryMask.size();
  if (ends_in_pattern) return;
  if (!DirectoryMask.empty() && DirectoryMask.back() == '/') {
    DirectoryMask += kPattern;
  } else {
    DirectoryMask += '/';
    DirectoryMask += kPattern;
  }
}

int16_t DaysLimitOf(const std::string& DaysText) {
  int32_t days = 0;
  ParseNumber(DaysText, days);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(days) & 0xFFFF));
}

bool DirectoryMissing(const std::string& DirectoryMask) {
  // The root is never a purge root, however it is spelt: purging it would
  // reach every file system directory that is old enough.
  return DirectoryMask == kNoDirectoryMask || MaskNamesFileSystemRoot(DirectoryMask);
}

void ShowHeader(const std::string& DirectoryMask, const std::string& DaysText) {
  const std::string rule(80, '-');
  WriteStr("Fegaus von Q.Wexl ");
  WriteLF();
  WriteStr(rule);
  WriteLF();
  WriteStr("Alle Dateien im Verzeichnis ");
  SetTextColor(kColorYellow);
  WriteStr(DisplayText(DirectoryMask));
  SetTextColor(kColorLightGrey);
  WriteChar(',');
  WriteLF();
  WriteStr("die älter als ");
  SetTextColor(kColorYellow);
  WriteStr(DaysText);
  SetTextColor(kColorLightGrey);
  WriteStr(" Tage sind, werden jetzt gelöscht");
  WriteLF();
  WriteLF();
  SetTextColor(kColorYellow);
  WriteStr("<Abbrechen>");
  SetTextColor(kColorLightGrey);
  WriteStr(" mit beliebiger Taste");
  WriteLF();
  WriteLF();
  WriteLF();
  WriteLF();
  WriteStr(rule);
  WriteLF();
}

void ShowAbort(bool directory_missing) {
  GotoXY(1, 10);
  // The blanks wipe out the rest of the countdown line on the same row.
  WriteStr("Das Programm wurde abgebrochen" + std::string(48, ' '));
  WriteLF();
  if (!directory_missing) return;
  GotoXY(1, 13);
  ShowConfigurationMessage();
  WriteStr(std::string(81, '-'));
  WriteLF();
}

void ShowConfigurationMessage() {
  SetTextColor(kColorYellow);
  WriteStr("In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen");
  WriteLF();
  SetTextColor(kColorLightGrey);
}
