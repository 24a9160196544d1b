// Day values: day numbers of the proleptic Gregorian calendar (1 January of
// year 1 is day 1) with the time of day as fraction, and the date texts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

using DayValue = double;

// Raised when a date or time cannot be converted; what() is the message shown
// by the error report that ends the run.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Today's day number (read from the clock) minus `day_count`.
DayValue CutoffDay(int16_t day_count);

// Whole day value of a date. A day beyond the month's end counts on into the
// next month. Throws ConversionError for a year above 9999, a month outside
// 1-12 or a day outside 1-31.
DayValue DateToDayValue(uint16_t year, uint16_t month, uint16_t day);

// Fraction of a day. Throws ConversionError for an hour of 24 or more, a
// minute or second of 60 or more, a millisecond of 1000 or more.
DayValue TimeToDayFraction(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond);

// Day value of a packed last-write stamp; the date is converted first.
DayValue StampToDayValue(uint32_t stamp);

// The calendar date of a day value; its time of day is dropped.
void DayValueToDate(DayValue value, uint16_t& year, uint16_t& month, uint16_t& day);

// Puts a "0" in front of a text of exactly one character.
void PadTwoDigits(std::string& text);

// "DD.MM.Y" and "HH:MM".
std::string FormatDateText(uint16_t year, uint16_t month, uint16_t day);
std::string FormatTimeText(uint16_t hour, uint16_t minute);
