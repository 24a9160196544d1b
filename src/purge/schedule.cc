#include "purge/schedule.h"

#include <cstdint>
#include <iterator>
#include <string>

#include "platform/clock.h"
#include "platform/output.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "platform/terminal_modes.h"
#include "purge/day_value.h"
#include "purge/purge.h"

namespace {

constexpr uint32_t kCountdownSleepMs = 2000;
constexpr int16_t kCountdownCycles = 31;
constexpr uint32_t kScheduleSleepMs = 600000;

void WriteRule() {
  WriteStr(std::string(80, '-'));
  WriteLF();
}

// A count with points between groups of three digits: 1.234.567.
std::string FormatCount(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t pos = 0; pos < digits.size(); ++pos) {
    if (pos > 0 && (digits.size() - pos) % 3 == 0) grouped += '.';
    grouped += digits[pos];
  }
  return grouped;
}

// A size in bytes, and from 1 024 bytes on in KB, MB, GB or TB (of 1 024)
// with one decimal after a comma: 512 Bytes, 1,5 MB.
std::string FormatSize(uint64_t bytes) {
  if (bytes < 1024) return FormatCount(bytes) + (bytes == 1 ? " Byte" : " Bytes");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  long double scaled = static_cast<long double>(bytes) / 1024;
  uint64_t tenths = static_cast<uint64_t>(scaled * 10 + 0.5L);
  while (tenths >= 10240 && unit + 1 < std::size(kUnits)) {
    scaled /= 1024;
    tenths = static_cast<uint64_t>(scaled * 10 + 0.5L);
    ++unit;
  }
  return FormatCount(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

// "1.234 Dateien und 12 Verzeichnisse gelöscht, 1,5 MB frei; 3 nicht gelöscht, 1 Fehler":
// what stays by rule, then the deletions that the system refused.
std::string CountsText(const PurgeCounts& counts, bool dry_run) {
  std::string text = FormatCount(counts.files_deleted);
  text += counts.files_deleted == 1 ? " Datei und " : " Dateien und ";
  text += FormatCount(counts.directories_removed);
  text += counts.directories_removed == 1 ? " Verzeichnis " : " Verzeichnisse ";
  text += dry_run ? "würden gelöscht, " : "gelöscht, ";
  text += FormatSize(counts.bytes_deleted) + " frei; ";
  text += FormatCount(counts.not_deleted) + " nicht gelöscht, ";
  text += FormatCount(counts.failed) + " Fehler";
  return text;
}

// The report shows when the pass began, not when it ended.
void WriteReport(const RunSettings& settings, DayValue cutoff, const LocalDate& date,
                 const LocalTime& time, const PurgeCounts& counts) {
  std::string DateText = FormatDateText(date.year, date.month, date.day);
  std::string TimeText = FormatTimeText(time.hour, time.minute);
  WriteRule();
  if (settings.pass.dry_run) {
    WriteStr("Probelauf am " + DateText + " um " + TimeText + ", nichts wurde gelöscht");
  } else {
    WriteStr("Letzte Löschaktion am " + DateText + " um " + TimeText);
  }
  WriteLF();
  WriteLF();
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day = 0;
  DayValueToDate(cutoff, year, month, day);
  DateText = FormatDateText(year, month, day);
  WriteStr("Alle Dateien vor dem " + DateText +
           (settings.pass.dry_run ? " würden gelöscht" : " wurden gelöscht"));
  WriteLF();
  SetLinePriority(kLineNotice);
  WriteStr(CountsText(counts, settings.pass.dry_run));
  WriteLF();
  WriteLF();
  WriteRule();
}

}  // namespace

bool RunCountdown(bool silent) {
  int16_t CycleCount = 0;
  int16_t SecondsShown = 60;
  // Only a terminal shows the seconds run down on one row; a file or the
  // journal would get a line every two seconds, so it gets the first alone.
  bool every_line = OutputIsTerminal();
  for (;;) {
    DosSleep(kCountdownSleepMs);
    ++CycleCount;
    if (!silent && (every_line || CycleCount == 1)) {
      GotoXY(1, 10);
      WriteStr("Noch ");
      WriteNumber(SecondsShown);
      WriteStr(" Sekunden bis zum Programmstart  ");
      WriteLF();
    }
    SecondsShown = static_cast<int16_t>(60 - 2 * CycleCount);
    // A key is seen only after a line; the last test's answer decides.
    if (KeyWaiting() || CycleCount >= kCountdownCycles) break;
  }
  return KeyWaiting();
}

int RunPass(const RunSettings& settings, PurgeCounts* counts_out) {
  DayValue cutoff = CutoffDay(settings.DaysLimit);
  LocalDate date = GetLocalDate();
  LocalTime time = GetLocalTime();
  // An output that cannot be written ends the run before anything is
  // deleted: no deletion may go without its line.
  if (!CheckOutput()) return 0;
  // A signal now lets the pass end in order; a pass cut short has no report.
  HoldSignalEnds(true);
  PurgeCounts counts;
  PassSettings pass = settings.pass;
  pass.cutoff = cutoff;
  int directory_state = PurgeDirectory(settings.DirectoryMask, pass, counts);
  if (counts_out != nullptr) *counts_out = counts;
  if (RunMustEnd()) return directory_state;
  if (!settings.pass.quiet) WriteReport(settings, cutoff, date, time, counts);
  HoldSignalEnds(false);
  return directory_state;
}

void RunSchedule(const RunSettings& settings, HourReadings& hours) {
  while (!settings.AbortFlag) {
    // Any change of the hour across a wait brings a pass, a clock set back
    // included; a change during a pass is not seen.
    if (hours.HourBeforeWait != hours.HourAfterWait) RunPass(settings);
    if (RunMustEnd()) return;
    hours.HourBeforeWait = GetLocalTime().hour;
    DosSleep(kScheduleSleepMs);
    hours.HourAfterWait = GetLocalTime().hour;
  }
}
