/*
 * Checks the conversions between calendar dates, clock times, packed stamps and day values, where
 * day 1 is 1 January of year 1 and the fraction is the time of day. Most tests run a table of
 * cases in a loop and put the case into a trace, so that a failure tells which row broke. Refusals
 * are compared as text, by way of ConversionMessage. The round trip test sets both date
 * conversions against a calendar of its own, NextDate. The cutoff tests need the fake clock
 * started first, because the result depends on today's date.
 */
#include "purge/day_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_wait.h"

namespace {

// Nothing is checked here: the tables also use it for dates that no calendar has, such as
// 2001/2/31 or 65535/65535/65535.
struct Date {
  uint16_t year;
  uint16_t month;
  uint16_t day;
};

// A last-write stamp: date in the high half, time in the low half.
uint32_t MakeStamp(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                   uint32_t two_seconds) {
  // No part is masked, so each must fit its field: years 1980 to 2107, month up to 15, day and
  // hour up to 31, minute up to 63, two_seconds up to 31. That leaves room for impossible values
  // such as month 13, but month 16 would spill into the year. 15 March 2001, 12:00 gives 21 << 25,
  // 3 << 21, 15 << 16 and 12 << 11, together 0x2A6F6000.
  return ((year - 1980) << 25) | (month << 21) | (day << 16) | (hour << 11) | (minute << 5) |
         two_seconds;
}

// The message of the ConversionError that `convert` throws, or "no error".
template <typename Convert>
std::string ConversionMessage(Convert convert) {
  // Another kind of exception is not caught here and fails the test through the framework.
  try {
    convert();
  } catch (const ConversionError& error) {
    return error.what();
  }
  // Matches none of the expected messages, so a conversion that wrongly succeeds shows up as a
  // plain text difference.
  return "no error";
}

// The next calendar date, worked out by month lengths and the Gregorian leap
// rule, independently of the day-number formulas.
Date NextDate(Date date) {
  // 2004 and 2000 are leap years, 1900 is not: a century counts only when 400 divides it.
  bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
  static const uint16_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table. For 28 February 2000 the length is 29, so
  // the next date is the 29th; in 2001 it is 28 and the next date is 1 March.
  uint16_t length = kMonthDays[date.month - 1] + ((date.month == 2 && leap) ? 1 : 0);
  // The sum is an int, and braces refuse to narrow it without the cast.
  if (date.day < length) return {date.year, date.month, static_cast<uint16_t>(date.day + 1)};
  if (date.month < 12) return {date.year, static_cast<uint16_t>(date.month + 1), 1};
  return {static_cast<uint16_t>(date.year + 1), 1, 1};
}

// Fixed points that the other tests build on. 722815 and 769565 are the first and last days a
// stamp can hold, 3652059 is the last day of year 9999, and 1 March 2000 follows the leap day of a
// century year. 730529 and 730559 lie 30 days apart and return in the cutoff tests.
TEST(DateToDayValueTest, ReferenceDays) {
  struct Case {
    Date date;
    DayValue expected;
  };
  static const Case kCases[] = {
      {{1, 1, 1}, 1},           {{1899, 12, 30}, 693594},  {{1980, 1, 1}, 722815},
      {{2107, 12, 31}, 769565}, {{9999, 12, 31}, 3652059}, {{2000, 3, 1}, 730180},
      {{2001, 2, 13}, 730529},  {{2001, 3, 15}, 730559},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day);
    EXPECT_EQ(DateToDayValue(c.date.year, c.date.month, c.date.day), c.expected);
  }
}

// The day is held against 31, not against the length of its month, and the surplus runs on into
// the next month. February 2001 has 28 days, so its "31st" is three days past the end: 3 March.
// Both sides come from the same function, so this test shows equality and leaves the absolute
// numbers to ReferenceDays.
TEST(DateToDayValueTest, DayBeyondMonthEndCountsOn) {
  struct Case {
    Date given;
    Date same_as;
  };
  static const Case kCases[] = {
      {{2001, 2, 29}, {2001, 3, 1}}, {{2001, 2, 30}, {2001, 3, 2}}, {{2001, 2, 31}, {2001, 3, 3}},
      {{2000, 2, 30}, {2000, 3, 1}}, {{2000, 2, 31}, {2000, 3, 2}}, {{2001, 4, 31}, {2001, 5, 1}},
      {{1900, 2, 29}, {1900, 3, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.given.year << "-" << c.given.month << "-" << c.given.day);
    EXPECT_EQ(DateToDayValue(c.given.year, c.given.month, c.given.day),
              DateToDayValue(c.same_as.year, c.same_as.month, c.same_as.day));
  }
}

// The rows step just outside the accepted ranges: year above 9999, month outside 1 to 12, day
// outside 1 to 31. The last row has the largest values the parameters can carry, which must appear
// in the message unshortened.
TEST(DateToDayValueTest, RefusedDatesNameYearMonthDay) {
  struct Case {
    Date date;
    const char* message;
  };
  static const Case kCases[] = {
      {{10000, 1, 1}, "Illegal argument '10000/1/1' for date encoding"},
      {{2001, 0, 1}, "Illegal argument '2001/0/1' for date encoding"},
      {{2001, 13, 1}, "Illegal argument '2001/13/1' for date encoding"},
      {{2001, 1, 0}, "Illegal argument '2001/1/0' for date encoding"},
      {{2001, 1, 32}, "Illegal argument '2001/1/32' for date encoding"},
      {{65535, 65535, 65535}, "Illegal argument '65535/65535/65535' for date encoding"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // The left side is a std::string, so the texts are compared, not the pointers.
    EXPECT_EQ(ConversionMessage([&] { DateToDayValue(c.date.year, c.date.month, c.date.day); }),
              c.message);
  }
}

TEST(TimeToDayFractionTest, Fractions) {
  EXPECT_EQ(TimeToDayFraction(0, 0, 0, 0), 0.0);
  // A quarter and a half have exact binary forms, so comparing for equality is sound.
  EXPECT_EQ(TimeToDayFraction(6, 0, 0, 0), 0.25);
  EXPECT_EQ(TimeToDayFraction(12, 0, 0, 0), 0.5);
  // The last millisecond of a day, number 86399999 of 86400000. It has to stay below 1, or adding
  // it to a day number would give the next day.
  DayValue last = TimeToDayFraction(23, 59, 59, 999);
  EXPECT_LT(last, 1.0);
  EXPECT_EQ(last, 86399999.0 / 86400000.0);
}

// 24, 60, 60 and 1000 are the first values refused for their parts, so a leap second written as
// second 60 is refused too. The parts appear in the message without padding.
TEST(TimeToDayFractionTest, RefusedTimesNameAllFourParts) {
  struct Case {
    uint16_t hour, minute, second, millisecond;
    const char* message;
  };
  static const Case kCases[] = {
      {24, 0, 0, 0, "Illegal argument '24:0:0.0' for time encoding"},
      {0, 60, 0, 0, "Illegal argument '0:60:0.0' for time encoding"},
      {0, 0, 60, 0, "Illegal argument '0:0:60.0' for time encoding"},
      {0, 0, 0, 1000, "Illegal argument '0:0:0.1000' for time encoding"},
      {65535, 65535, 65535, 65535, "Illegal argument '65535:65535:65535.65535' for time encoding"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(
        ConversionMessage([&] { TimeToDayFraction(c.hour, c.minute, c.second, c.millisecond); }),
        c.message);
  }
}

TEST(StampToDayValueTest, ConvertsDateAndTime) {
  struct Case {
    uint32_t stamp;
    DayValue expected;
  };
  // The time is added to the day number as a fraction: 6:00 gives .25 and 12:00 gives .5. The
  // fourth row has 29 in the two-second field, which is 58 seconds, so 23:59:58 is 86398000
  // milliseconds into the day.
  static const Case kCases[] = {
      {MakeStamp(1980, 1, 1, 0, 0, 0), 722815},
      {MakeStamp(2001, 3, 15, 12, 0, 0), 730559.5},
      {MakeStamp(2001, 3, 15, 6, 0, 0), 730559.25},
      {MakeStamp(2107, 12, 31, 23, 59, 29), 769565 + 86398000.0 / 86400000.0},
      {MakeStamp(2001, 2, 31, 0, 0, 0), 730547},  // 3 March 2001
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "stamp " << std::hex << c.stamp);
    EXPECT_EQ(StampToDayValue(c.stamp), c.expected);
  }
}

TEST(StampToDayValueTest, LastStampStaysWithinItsDay) {
  // The latest stamp that converts, since 30 and 31 in the last field mean 60 and 62 seconds.
  // Adding a fraction this close to 1 to a large day number must not round up to the next day.
  DayValue last = StampToDayValue(MakeStamp(2107, 12, 31, 23, 59, 29));
  EXPECT_GT(last, 769565.0);
  EXPECT_LT(last, 769566.0);
}

TEST(StampToDayValueTest, ImpossibleStampsRaiseTheirError) {
  struct Case {
    uint32_t stamp;
    const char* message;
  };
  // The field widths let these values through, and the conversions refuse them. In the stamp 0 the
  // year field stands for 1980 while month and day are 0. The seconds field is doubled before it
  // is checked, so 30 is reported as 60 and 31 as 62.
  static const Case kCases[] = {
      {0, "Illegal argument '1980/0/0' for date encoding"},
      {MakeStamp(2001, 13, 1, 0, 0, 0), "Illegal argument '2001/13/1' for date encoding"},
      {MakeStamp(2001, 15, 1, 0, 0, 0), "Illegal argument '2001/15/1' for date encoding"},
      {MakeStamp(2001, 3, 0, 0, 0, 0), "Illegal argument '2001/3/0' for date encoding"},
      // Both parts impossible: the date is converted first.
      {MakeStamp(2001, 0, 1, 31, 63, 31), "Illegal argument '2001/0/1' for date encoding"},
      {MakeStamp(2001, 3, 15, 12, 5, 30), "Illegal argument '12:5:60.0' for time encoding"},
      {MakeStamp(2001, 3, 15, 12, 5, 31), "Illegal argument '12:5:62.0' for time encoding"},
      {MakeStamp(2001, 3, 15, 24, 0, 0), "Illegal argument '24:0:0.0' for time encoding"},
      {MakeStamp(2001, 3, 15, 31, 0, 0), "Illegal argument '31:0:0.0' for time encoding"},
      {MakeStamp(2001, 3, 15, 0, 60, 0), "Illegal argument '0:60:0.0' for time encoding"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ConversionMessage([&] { StampToDayValue(c.stamp); }), c.message);
  }
}

// The fraction is cut off, not rounded: 730529.999 is still 13 February 2001.
TEST(DayValueToDateTest, Examples) {
  struct Case {
    DayValue value;
    Date expected;
  };
  static const Case kCases[] = {
      {730180.75, {2000, 3, 1}},   {693594, {1899, 12, 30}}, {1, {1, 1, 1}},
      {722815, {1980, 1, 1}},      {769565, {2107, 12, 31}}, {3652059, {9999, 12, 31}},
      {730529.999, {2001, 2, 13}}, {730179, {2000, 2, 29}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "day value " << c.value);
    // No expected part is 0, so an output that is left unset fails the comparison.
    uint16_t year = 0, month = 0, day = 0;
    DayValueToDate(c.value, year, month, day);
    EXPECT_EQ(year, c.expected.year);
    EXPECT_EQ(month, c.expected.month);
    EXPECT_EQ(day, c.expected.day);
  }
}

// A day value does not remember the date it came from: 31 February 2001 becomes 730547, which
// reads back as 3 March.
TEST(DayValueToDateTest, DayBeyondMonthEndComesBackAsTheRealDate) {
  uint16_t year = 0, month = 0, day = 0;
  DayValueToDate(DateToDayValue(2001, 2, 31), year, month, day);
  EXPECT_EQ(year, 2001);
  EXPECT_EQ(month, 3);
  EXPECT_EQ(day, 3);
}

// Walks the whole range day by day along an independent calendar: each day
// number gives the calendar's date, and that date gives the day number back.
TEST(DayValueToDateTest, EveryDayFromOneToTheLastRoundTrips) {
  Date expected = {1, 1, 1};
  // At the top of each round `expected` is the date of day n. The upper bound is the day number of
  // 31 December 9999, the last date that DateToDayValue accepts.
  for (uint32_t n = 1; n <= 3652059; ++n) {
    uint16_t year = 0, month = 0, day = 0;
    DayValueToDate(n, year, month, day);
    // A plain comparison, with one failure and then a return: one wrong day would otherwise be
    // likely to repeat itself over millions of rounds.
    if (year != expected.year || month != expected.month || day != expected.day ||
        DateToDayValue(year, month, day) != n) {
      ADD_FAILURE() << "day " << n << " gave " << year << "-" << month << "-" << day
                    << ", expected " << expected.year << "-" << expected.month << "-"
                    << expected.day;
      return;
    }
    expected = NextDate(expected);
  }
  // After 31 December 9999 the calendar has stepped once more, to 1 January 10000. Had the count
  // ended a day early, the year would still be 9999.
  EXPECT_EQ(expected.year, 10000);
}

// A single character gets a zero in front. Empty text stays empty, and longer text is not cut.
TEST(DateTextTest, PadTwoDigits) {
  struct Case {
    const char* text;
    const char* expected;
  };
  static const Case kCases[] = {
      {"", ""}, {"7", "07"}, {"0", "00"}, {"12", "12"}, {"123", "123"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    PadTwoDigits(text);
    EXPECT_EQ(text, c.expected);
  }
}

// Day and month are padded to two digits, the year is not: year 5 stays "5". The numbers are not
// checked as a date, as 789.456.123 shows.
TEST(DateTextTest, FormatDateText) {
  struct Case {
    Date date;
    const char* expected;
  };
  static const Case kCases[] = {
      {{2001, 3, 7}, "07.03.2001"}, {{1999, 12, 24}, "24.12.1999"},   {{5, 1, 2}, "02.01.5"},
      {{5, 12, 25}, "25.12.5"},     {{123, 456, 789}, "789.456.123"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FormatDateText(c.date.year, c.date.month, c.date.day), c.expected);
  }
}

// The hour is padded but has no upper limit here, so 100 comes out with three digits.
TEST(DateTextTest, FormatTimeText) {
  struct Case {
    uint16_t hour, minute;
    const char* expected;
  };
  static const Case kCases[] = {
      {9, 5, "09:05"}, {0, 0, "00:00"}, {14, 30, "14:30"}, {23, 59, "23:59"}, {100, 7, "100:07"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(FormatTimeText(c.hour, c.minute), c.expected);
  }
}

// A negative count gives a day in the future. The ends of the int16_t range are included because
// negating -32768 within 16 bits would overflow; the expected value is 730559 + 32768 = 763327.
TEST(CutoffDayTest, TodayMinusTheDayCount) {
  struct Case {
    int16_t day_count;
    DayValue expected;
  };
  static const Case kCases[] = {
      {30, 730529},     // 13 February 2001
      {0, 730559},      // today, 15 March 2001
      {-1, 730560},     // tomorrow
      {32767, 697792},  // 29 June 1911
      {-32768, 730559 + 32768},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "day count " << c.day_count);
    // The time of day is not midnight, yet the expected values are whole numbers: the cutoff must
    // come from the date alone.
    StartFakeClock(2001, 3, 15, 9, 5, 0);
    EXPECT_EQ(CutoffDay(c.day_count), c.expected);
  }
}

TEST(CutoffDayTest, ReadsTheDateAfresh) {
  // One second before midnight. The shift of 1000 ms makes it 16 March, day 730560, so the same
  // count of 30 now gives 730530. A date remembered from the first call would fail here.
  StartFakeClock(2001, 3, 15, 23, 59, 59);
  EXPECT_EQ(CutoffDay(30), 730529);
  ShiftFakeClock(1000);
  EXPECT_EQ(CutoffDay(30), 730530);
}

}  // namespace
