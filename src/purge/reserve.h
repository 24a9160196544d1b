// Memory kept back for an orderly end: when an allocation fails, the
// reserve is given back so that the allocation succeeds after all, and the
// run is asked to end. So a pass that runs out of memory finishes the entry
// at hand, writes the lines of everything it deleted and reports the error,
// on whichever thread the allocation failed.
#pragma once

// Allocates the reserve and installs the handler of failed allocations
// (std::set_new_handler). Once the reserve is used up, an allocation that
// fails throws std::bad_alloc as usual. False when the reserve cannot be
// had: a run without it could not end in order, so it must not start.
bool KeepMemoryReserve();

// True once an allocation failed and the reserve was given back.
bool MemoryRanOut();
