// The countdown at start and the hourly schedule of passes.
#pragma once

#include "purge/purge.h"
#include "purge/settings.h"

// Counts down about a minute, testing for a key every two seconds. Returns
// true when a key is waiting at its end. The key is never read. With
// `silent`, the countdown lines are not shown; the waits and tests stay.
bool RunCountdown(bool silent = false);

// One pass: the cut-off, the purge and the pass report (none when quiet).
// Returns 0, or the code why the directory could not be listed (see
// PurgeDirectory); what the pass did goes to `counts` when given.
int RunPass(const RunSettings& settings, PurgeCounts* counts = nullptr);

// Runs a pass now and after every ten-minute wait that saw the clock hour
// change. Returns only when `settings.AbortFlag` is set.
void RunSchedule(const RunSettings& settings, HourReadings& hours);
