/*
 * Converts between calendar dates, packed stamps and day values, and writes dates and times as
 * text. DateToDayValue and DayValueToDate are inverses that share a year beginning on 1 March and
 * the offset 306, so neither can change without the other. CutoffDay and StampToDayValue both go
 * through DateToDayValue; only the latter adds a time of day.
 */
#include "purge/day_value.h"

#include <cstdio>

#include "platform/clock.h"

DayValue CutoffDay(int16_t day_count) {
  LocalDate today = GetLocalDate();
  // A negative count moves the cutoff into the future.
  return DateToDayValue(today.year, today.month, today.day) - static_cast<DayValue>(day_count);
}

DayValue DateToDayValue(uint16_t year, uint16_t month, uint16_t day) {
  if (year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) {
    char message[80];
    std::snprintf(message, sizeof message, "Illegal argument '%d/%d/%d' for date encoding", year,
                  month, day);
    throw ConversionError(message);
  }
  // Count from 1 March, so that a leap day falls at the end of the year. A day
  // beyond the month's end simply counts on into the next month.
  int64_t y = year;
  int64_t m = month;
  if (m > 2) {
    m -= 3;
  } else {
    m += 9;
    y -= 1;
  }
  int64_t c = y / 100;
  int64_t r = y % 100;
  // The terms are the days of the centuries, of the years and of the months since March, then the
  // day. 1 January of year 1 has y = 0 and m = 10, so n = 306 + 1 - 306 = 1.
  int64_t n = (146097 * c) / 4 + (1461 * r) / 4 + (153 * m + 2) / 5 + day - 306;
  return static_cast<DayValue>(n);
}

DayValue TimeToDayFraction(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond) {
  if (hour >= 24 || minute >= 60 || second >= 60 || millisecond >= 1000) {
    char message[80];
    std::snprintf(message, sizeof message, "Illegal argument '%d:%d:%d.%d' for time encoding", hour,
                  minute, second, millisecond);
    throw ConversionError(message);
  }
  // At most 86399999, which fits 32 bits; 12:00 gives 43200000 and so 0.5.
  uint32_t ms = ((hour * 60u + minute) * 60u + second) * 1000u + millisecond;
  return static_cast<DayValue>(ms) / 86400000.0;
}

DayValue StampToDayValue(uint32_t stamp) {
  // Five bits hold half the seconds, so 30 and 31 give 60 and 62, which TimeToDayFraction refuses.
  uint16_t seconds = static_cast<uint16_t>((stamp & 0x1F) * 2);
  uint16_t minute = (stamp >> 5) & 0x3F;
  uint16_t hour = (stamp >> 11) & 0x1F;
  uint16_t day = (stamp >> 16) & 0x1F;
  uint16_t month = (stamp >> 21) & 0x0F;
  uint16_t year = static_cast<uint16_t>(1980 + ((stamp >> 25) & 0x7F));
  DayValue date = DateToDayValue(year, month, day);
  return date + TimeToDayFraction(hour, minute, seconds, 0);
}

void DayValueToDate(DayValue value, uint16_t& year, uint16_t& month, uint16_t& day) {
  // The cast cuts off the time of day. Day 1 becomes 307, which leads to years = 0 and m = 10:
  // January, with y raised to 1 below.
  uint32_t j = static_cast<uint32_t>(value) + 306;
  uint32_t t = 4 * j - 1;
  uint32_t centuries = t / 146097;
  j = t % 146097;
  j /= 4;
  t = 4 * j + 3;
  uint32_t years = t / 1461;
  j = t % 1461;
  j = (j + 4) / 4;
  uint32_t y = 100 * centuries + years;
  t = 5 * j - 3;
  uint32_t m = t / 153;
  j = t % 153;
  day = static_cast<uint16_t>((j + 5) / 5);
  if (m < 10) {
    month = static_cast<uint16_t>(m + 3);
  } else {
    month = static_cast<uint16_t>(m - 9);
    y += 1;
  }
  year = static_cast<uint16_t>(y);
}

void PadTwoDigits(std::string& text) {
  if (text.size() == 1) text.insert(text.begin(), '0');
}

std::string FormatDateText(uint16_t year, uint16_t month, uint16_t day) {
  std::string day_text = std::to_string(day);
  std::string month_text = std::to_string(month);
  PadTwoDigits(month_text);
  PadTwoDigits(day_text);
  return day_text + "." + month_text + "." + std::to_string(year);
}

std::string FormatTimeText(uint16_t hour, uint16_t minute) {
  std::string hour_text = std::to_string(hour);
  std::string minute_text = std::to_string(minute);
  PadTwoDigits(hour_text);
  PadTwoDigits(minute_text);
  return hour_text + ":" + minute_text;
}
