#include "platform/faults.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace {

// The guard's own signal stack is the thread's only while the body runs: a
// thread that ends afterwards finds the stack it had before, which is its
// own to release.
TEST(RunCatchingFaults, PutsTheThreadsSignalStackBack) {
  std::thread guarded([] {
    stack_t before = {};
    ASSERT_EQ(0, sigaltstack(nullptr, &before));
    stack_t during = {};
    struct Seen {
      stack_t* during;
    } seen = {&during};
    EXPECT_EQ(0,
              RunCatchingFaults(
                  [](void* context) { sigaltstack(nullptr, static_cast<Seen*>(context)->during); },
                  &seen));
    EXPECT_NE(before.ss_sp, during.ss_sp);
    stack_t after = {};
    ASSERT_EQ(0, sigaltstack(nullptr, &after));
    EXPECT_EQ(before.ss_sp, after.ss_sp);
    EXPECT_EQ(before.ss_flags, after.ss_flags);
  });
  guarded.join();
}

}  // namespace
