// The local clock and sleeping. The program links the real ones
// (wait_posix.cc); the test binary links a scripted double.
#pragma once

#include <cstdint>

struct LocalDate {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t day_of_week;  // 0 = Sunday
};

struct LocalTime {
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t hundredths;
};

// Today's date and the time now, read afresh from the real-time clock through
// the system's time zone.
LocalDate GetLocalDate();
LocalTime GetLocalTime();

// Flushes the output, then sleeps `milliseconds` in full, even when a signal
// interrupts the sleep. Returns 0.
int DosSleep(uint32_t milliseconds);
