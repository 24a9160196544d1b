#include "purge/jobs.h"

#include <gtest/gtest.h>

#include "purge/pass_settings.h"

namespace {

TEST(ThreadsOfPassTest, AutoFollowsTheFileSystemAndTheBudget) {
  constexpr FileSystemReach kLocal = FileSystemReach::kLocal;
  constexpr FileSystemReach kNetwork = FileSystemReach::kNetwork;
  constexpr FileSystemReach kDaemon = FileSystemReach::kDaemon;
  static const struct {
    unsigned jobs;
    FileSystemReach reach;
    unsigned processors;
    unsigned budget;
    unsigned threads;
  } kCases[] = {
      // A number is taken as it is, whatever the file system.
      {1, kLocal, 8, 100000, 1},
      {1, kDaemon, 8, 100000, 1},
      {3, kNetwork, 2, 100000, 3},
      {1024, kLocal, 2, 16, 1024},
      // 0: one per processor, on any file system.
      {0, kLocal, 2, 100000, 2},
      {0, kNetwork, 2, 100000, 2},
      {0, kDaemon, 0, 100000, 1},
      // auto on a local file system: one per processor.
      {kJobsAuto, kLocal, 1, 100000, 1},
      {kJobsAuto, kLocal, 2, 100000, 2},
      {kJobsAuto, kLocal, 96, 100000, 96},
      {kJobsAuto, kLocal, 0, 100000, 1},
      // auto where requests wait: 64, or one per processor where there are
      // more.
      {kJobsAuto, kNetwork, 2, 100000, kThreadsForSlowFileSystems},
      {kJobsAuto, kDaemon, 1, 100000, kThreadsForSlowFileSystems},
      {kJobsAuto, kNetwork, 128, 100000, 128},
      // Never more than the descriptors allow, never none.
      {kJobsAuto, kNetwork, 2, 1000, 1000 / kDescriptorsPerAutoThread},
      {kJobsAuto, kDaemon, 2, 64 * kDescriptorsPerAutoThread, 64},
      {kJobsAuto, kLocal, 8, 4 * kDescriptorsPerAutoThread, 4},
      {kJobsAuto, kDaemon, 2, kDescriptorsPerAutoThread - 1, 1},
      {kJobsAuto, kLocal, 2, 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "jobs " << c.jobs << ", reach " << static_cast<int>(c.reach)
                                    << ", processors " << c.processors << ", budget " << c.budget);
    EXPECT_EQ(ThreadsOfPass(c.jobs, c.reach, c.processors, c.budget), c.threads);
  }
}

}  // namespace
