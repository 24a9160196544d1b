/*
 * Keeps the whole script in one state object: a start time, the time elapsed since then, and a
 * shift for clock changes. Sleeping moves the elapsed time, and the date and time calls add the
 * shift on top, so a changed clock does not alter how long the program has waited. StartFakeClock
 * has to come first in a test, since it wipes whatever was scripted before.
 */
#include "fake_wait.h"

#include <time.h>

#include "platform/clock.h"
#include "platform/output.h"
#include "platform/terminal_modes.h"

namespace {

struct FakeState {
  int64_t start_seconds = 0;  // the start, as seconds of a UTC timeline read as local time
  int64_t elapsed_ms = 0;     // real elapsed time since the start
  int64_t shift_ms = 0;       // clock changes made on top of it
  // Minus one stands for "not set" here and in the two other moments below, since 0 is a valid
  // moment.
  int64_t key_at_ms = -1;
  int64_t advance_on_read_ms = 0;
  int64_t stop_at_ms = -1;
  int64_t jump_at_ms = -1;
  int64_t jump_ms = 0;
  int sleeps = 0;
  int key_tests = 0;
};

FakeState state;

struct tm FakeNow() {
  time_t seconds = state.start_seconds + (state.elapsed_ms + state.shift_ms) / 1000;
  struct tm fields;
  gmtime_r(&seconds, &fields);
  return fields;
}

}  // namespace

void StartFakeClock(int year, int month, int day, int hour, int minute, int second) {
  // Also clears the counters, so counts and moments refer to this start.
  state = FakeState{};
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm here and gmtime_r in FakeNow undo each other without a time zone, so no daylight saving
  // change can get in between.
  state.start_seconds = timegm(&fields);
}

int64_t FakeElapsedMs() { return state.elapsed_ms; }
void ShiftFakeClock(int64_t ms) { state.shift_ms += ms; }
void PressFakeKeyAt(int64_t at_ms) { state.key_at_ms = at_ms; }
void AdvanceFakeClockAfterNextTimeRead(int64_t ms) { state.advance_on_read_ms = ms; }
void StopFakeTimeAt(int64_t at_ms) { state.stop_at_ms = at_ms; }
void ShiftFakeClockDuringSleepAt(int64_t at_ms, int64_t shift_ms) {
  state.jump_at_ms = at_ms;
  state.jump_ms = shift_ms;
}
int FakeSleepCalls() { return state.sleeps; }
int FakeKeyTests() { return state.key_tests; }

LocalDate GetLocalDate() {
  struct tm now = FakeNow();
  return LocalDate{static_cast<uint16_t>(now.tm_year + 1900), static_cast<uint16_t>(now.tm_mon + 1),
                   static_cast<uint16_t>(now.tm_mday), static_cast<uint16_t>(now.tm_wday)};
}

LocalTime GetLocalTime() {
  struct tm now = FakeNow();
  LocalTime time{static_cast<uint16_t>(now.tm_hour), static_cast<uint16_t>(now.tm_min),
                 static_cast<uint16_t>(now.tm_sec), 0};
  // `time` already holds the reading, so the caller sees the moment before the advance. Clearing
  // it makes it work once.
  state.elapsed_ms += state.advance_on_read_ms;
  state.advance_on_read_ms = 0;
  return time;
}

int DosSleep(uint32_t milliseconds) {
  FlushOutput();
  ++state.sleeps;
  int64_t end = state.elapsed_ms + milliseconds;
  // A sleep that ends exactly at the limit still returns normally.
  if (state.stop_at_ms >= 0 && end > state.stop_at_ms) {
    state.elapsed_ms = state.stop_at_ms;
    throw FakeTimeOver{};
  }
  // With a change set at 1000, a sleep from 0 to 1000 does not trigger it, but one from 1000 to
  // 1500 does.
  if (state.jump_at_ms >= 0 && state.elapsed_ms <= state.jump_at_ms && end > state.jump_at_ms) {
    state.shift_ms += state.jump_ms;
    state.jump_at_ms = -1;
  }
  state.elapsed_ms = end;
  return 0;
}

bool KeyWaiting() {
  FlushOutput();
  ++state.key_tests;
  return state.key_at_ms >= 0 && state.elapsed_ms >= state.key_at_ms;
}
