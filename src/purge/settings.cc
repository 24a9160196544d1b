#include "purge/settings.h"

#include <algorithm>
#include <string_view>

#include "platform/display_text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace {

constexpr std::string_view kDefaultDaysText = "30";
// An age limit from here on is taken for a typing error.
constexpr int32_t kFirstRefusedDays = 32508;
// The farthest a day count (signed 16 bits) puts the cut-off after today:
// some 89 years, beyond the last date a stamp holds (2107), so every entry
// is old there already. Below it a count would wrap round into the past
// (-40000 into 1957).
constexpr int32_t kLowestDays = -32768;
// Digit sums are held here once they pass it: far beyond any day count.
constexpr uint64_t kBeyondAnyCount = uint64_t{1} << 40;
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

}  // namespace

std::string GetArgument(const std::vector<std::string>& words, int index) {
  if (index < 1 || static_cast<size_t>(index) > words.size()) return std::string();
  return words[static_cast<size_t>(index) - 1];
}

namespace {

// Reads the number syntax: `negative` after "-", `wrapped` the sum of the
// digits modulo 2^32, `magnitude` the sum itself, held at kBeyondAnyCount
// once it gets there. False when the text is not accepted.
bool ReadNumber(const std::string& text, bool& negative, uint32_t& wrapped, uint64_t& magnitude) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  size_t last = text.find_last_not_of(' ');
  std::string_view digits = std::string_view(text).substr(first, last - first + 1);

  bool hexadecimal = false;
  negative = false;
  if (digits.front() == '$' || digits.front() == '-' || digits.front() == '+') {
    hexadecimal = digits.front() == '$';
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return false;
  }
  uint32_t base = hexadecimal ? 16 : 10;
  // Unsigned arithmetic: an overflow wraps around silently, as it always did.
  wrapped = 0;
  magnitude = 0;
  for (char c : digits) {
    bool is_digit = hexadecimal ? IsHexDigit(c) : (c >= '0' && c <= '9');
    if (!is_digit) return false;
    wrapped = wrapped * base + DigitValue(c);
    magnitude = std::min(magnitude * base + DigitValue(c), kBeyondAnyCount);
  }
  return true;
}

}  // namespace

bool ParseNumber(const std::string& text, int32_t& value) {
  bool negative = false;
  uint32_t sum = 0;
  uint64_t magnitude = 0;
  if (!ReadNumber(text, negative, sum, magnitude)) return false;
  if (negative) sum = 0u - sum;
  value = static_cast<int32_t>(sum);
  return true;
}

bool AcceptedDaysText(const std::string& DaysText) {
  bool negative = false;
  uint32_t wrapped = 0;
  uint64_t magnitude = 0;
  if (!ReadNumber(DaysText, negative, wrapped, magnitude)) return false;
  // The number as written, not as it wraps: 4294967326 is no 30 and
  // $FFFFFFFF no -1.
  int64_t days = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return days >= kLowestDays && days < kFirstRefusedDays;
}

void ResolveSettings(std::string& DaysText, std::string& DirectoryMask) {
  if (!AcceptedDaysText(DaysText)) DaysText = kDefaultDaysText;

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

int DirectoryState(const std::string& DirectoryMask) {
  if (DirectoryMask == kNoDirectoryMask) return kNoDirectoryConfigured;
  return CheckMaskDirectory(DirectoryMask);
}

bool DirectoryMissing(int directory_state) {
  // The root is never a purge root, however it is spelt: purging it would
  // reach every file system directory that is old enough. Nor is a kernel
  // file system, nor a directory that another user's link leads to.
  return directory_state == kNoDirectoryConfigured || directory_state == kRefusedFileSystemRoot ||
         directory_state == kRefusedKernelFileSystem || directory_state == kRefusedForeignLink ||
         directory_state == kRefusedUnknownTmpfs || directory_state == kRefusedRuntimeDirectory;
}

void ShowHeader(const std::string& DirectoryMask, const std::string& DaysText, bool key_hint) {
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
  if (key_hint) {
    SetTextColor(kColorYellow);
    WriteStr("<Abbrechen>");
    SetTextColor(kColorLightGrey);
    WriteStr(" mit beliebiger Taste");
  }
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
  SetLinePriority(kLineError);
  SetTextColor(kColorYellow);
  WriteStr("In Ihrer Config.Sys ist kein Temp-Verzeichnis eingetragen");
  WriteLF();
  SetTextColor(kColorLightGrey);
}
