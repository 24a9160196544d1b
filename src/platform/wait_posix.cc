#include <errno.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/output.h"
#include "platform/terminal_modes.h"

namespace {

struct tm LocalNow(long& nanoseconds) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Picks up a changed time zone setting, which a resident program outlives.
  tzset();
  struct tm fields;
  localtime_r(&now.tv_sec, &fields);
  nanoseconds = now.tv_nsec;
  return fields;
}

}  // namespace

bool KeyWaiting() {
  FlushOutput();
  // Only bytes really queued count: FIONREAD fails on /dev/null and reports 0
  // at end of file, where poll() would still say "readable".
  int waiting = 0;
  return ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0;
}

LocalDate GetLocalDate() {
  long nanoseconds = 0;
  struct tm now = LocalNow(nanoseconds);
  return LocalDate{static_cast<uint16_t>(now.tm_year + 1900), static_cast<uint16_t>(now.tm_mon + 1),
                   static_cast<uint16_t>(now.tm_mday), static_cast<uint16_t>(now.tm_wday)};
}

LocalTime GetLocalTime() {
  long nanoseconds = 0;
  struct tm now = LocalNow(nanoseconds);
  return LocalTime{static_cast<uint16_t>(now.tm_hour), static_cast<uint16_t>(now.tm_min),
                   static_cast<uint16_t>(now.tm_sec),
                   static_cast<uint16_t>(nanoseconds / 10000000)};
}

int DosSleep(uint32_t milliseconds) {
  FlushOutput();
  struct timespec wake;
  clock_gettime(CLOCK_MONOTONIC, &wake);
  wake.tv_sec += milliseconds / 1000;
  wake.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
  if (wake.tv_nsec >= 1000000000) {
    wake.tv_sec += 1;
    wake.tv_nsec -= 1000000000;
  }
  // An absolute wake-up time lets an interrupted sleep go on for exactly the
  // time that is left.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
  return 0;
}
