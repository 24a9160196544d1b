// A scripted clock, sleep and keyboard, linked into the test binary in place
// of the real ones. Time moves only when the program sleeps (or when a test
// says so); keys appear at set moments.
#pragma once

#include <cstdint>

// Thrown by DosSleep once the fake time would pass the limit set with
// StopFakeTimeAt, so that a test can end a schedule that never returns.
struct FakeTimeOver {};

// Starts the fake clock at a local date and time, with no key, no limit and
// no advance on reading.
void StartFakeClock(int year, int month, int day, int hour, int minute, int second);

// Milliseconds of fake time since StartFakeClock.
int64_t FakeElapsedMs();

// Moves the fake clock by `ms` (negative: back), as if the clock was set.
void ShiftFakeClock(int64_t ms);

// From `at_ms` after the start on, a key is waiting (it is never taken).
void PressFakeKeyAt(int64_t at_ms);

// The next GetLocalTime call advances the clock by `ms` after reading it, as
// if what follows that reading took that long.
void AdvanceFakeClockAfterNextTimeRead(int64_t ms);

// When a sleep would end later than `at_ms` after the start, it throws
// FakeTimeOver instead (after moving the clock to `at_ms`).
void StopFakeTimeAt(int64_t at_ms);

// Changes the clock by `shift_ms` at the end of the sleep that passes `at_ms`.
void ShiftFakeClockDuringSleepAt(int64_t at_ms, int64_t shift_ms);

// Number of calls made so far.
int FakeSleepCalls();
int FakeKeyTests();
