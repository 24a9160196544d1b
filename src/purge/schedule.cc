#include "purge/schedule.h"

#include <string>

#include "platform/clock.h"
#include "platform/console.h"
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

}  // namespace

bool RunCountdown() {
  int16_t CycleCount = 0;
  int16_t SecondsShown = 60;
  for (;;) {
    DosSleep(kCountdownSleepMs);
    ++CycleCount;
    GotoXY(1, 10);
    WriteStr("Noch ");
    WriteNumber(SecondsShown);
    WriteStr(" Sekunden bis zum Programmstart  ");
    WriteLF();
    SecondsShown = static_cast<int16_t>(60 - 2 * CycleCount);
    // A key is seen only after a line; the last test's answer decides.
    if (KeyWaiting() || CycleCount >= kCountdownCycles) break;
  }
  return KeyWaiting();
}

int RunPass(const RunSettings& settings) {
  DayValue cutoff = CutoffDay(settings.DaysLimit);
  LocalDate date = GetLocalDate();
  LocalTime time = GetLocalTime();
  int directory_state = PurgeDirectory(settings.DirectoryMask, cutoff);

  // The report shows when the pass began, not when it ended.
  std::string DateText = FormatDateText(date.year, date.month, date.day);
  std::string TimeText = FormatTimeText(time.hour, time.minute);
  WriteRule();
  if (settings.dry_run) {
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
           (settings.dry_run ? " würden gelöscht" : " wurden gelöscht"));
  WriteLF();
  WriteLF();
  WriteRule();
  return directory_state;
}

void RunSchedule(const RunSettings& settings, HourReadings& hours) {
  while (!settings.AbortFlag) {
    // Any change of the hour across a wait brings a pass, a clock set back
    // included; a change during a pass is not seen.
    if (hours.HourBeforeWait != hours.HourAfterWait) RunPass(settings);
    hours.HourBeforeWait = GetLocalTime().hour;
    DosSleep(kScheduleSleepMs);
    hours.HourAfterWait = GetLocalTime().hour;
  }
}
