// The recursive purge of one pass.
#pragma once

#include <string>

#include "purge/day_value.h"

// Deletes every entry below the directory that `mask` names whose last-write
// date lies before the `cutoff` date, showing one line for each; descends
// only into old subdirectories and removes them once their contents are
// gone. The directory that `mask` names is never removed; it is opened
// afresh with every call, and when it cannot be opened or is refused as a
// purge root (see OpenPurgeRoot), one line says so in place of the entries.
// Returns 0, or that code. Throws ConversionError for an entry whose stamp
// cannot be converted.
int PurgeDirectory(const std::string& mask, DayValue cutoff);
