/*
 * Turns the --jobs setting into a thread count; only the automatic choice looks at the file system
 * and the descriptor budget.
 */
#include "purge/jobs.h"

#include <algorithm>

#include "purge/pass_settings.h"

unsigned ThreadsOfPass(unsigned jobs, FileSystemReach reach, unsigned processors,
                       unsigned descriptor_budget) {
  processors = std::max(processors, 1u);
  if (jobs == 0) return processors;
  if (jobs != kJobsAuto) return jobs;
  unsigned wanted = reach == FileSystemReach::kLocal
                        ? processors
                        : std::max(kThreadsForSlowFileSystems, processors);
  // A budget of 160 allows 10 threads; one of 8 gives 0, raised to 1.
  return std::max(1u, std::min(wanted, descriptor_budget / kDescriptorsPerAutoThread));
}
