// How many threads a pass runs on.
#pragma once

#include "platform/files.h"

// Threads of a pass under --jobs auto on a file system whose every request
// waits for a server or a daemon. There the threads wait, they do not
// compute: more threads keep more requests in flight. On a FUSE file system
// answering after 1 ms, a scratch tree of 20 000 entries took 10.2 s on 16
// threads, 7.1 s on 32 and 6.6 s on 64, but no less on 128 or 256 (7.7 s
// and 7.6 s); each thread cost about 40 KB of memory.
constexpr unsigned kThreadsForSlowFileSystems = 64;

// Descriptors of the pass's budget that each thread of --jobs auto is given
// at least: its own descent, and the directories that wait for work of
// other threads.
constexpr unsigned kDescriptorsPerAutoThread = 16;

// The threads of a pass with `jobs` (see PassSettings::jobs) whose root lies
// on a file system of `reach`, on a machine with `processors` online
// processors (at least 1) and `descriptor_budget` directory descriptors for
// the pass. A number is taken as it is, 0 is one thread per processor.
// kJobsAuto is one thread per processor on a local file system, and
// kThreadsForSlowFileSystems (or one per processor where there are more) on
// a network or FUSE file system; never more than one per
// kDescriptorsPerAutoThread descriptors of the budget, and at least 1.
unsigned ThreadsOfPass(unsigned jobs, FileSystemReach reach, unsigned processors,
                       unsigned descriptor_budget);
