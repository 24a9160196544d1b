#include "purge/work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Places of items in the output's order, kept alive while the items wait.
const std::vector<uint64_t>* At(std::initializer_list<uint64_t> numbers) {
  static std::mutex mutex;
  static std::deque<std::vector<uint64_t>> places;
  std::lock_guard<std::mutex> lock(mutex);
  places.emplace_back(numbers);
  return &places.back();
}

// A tree of items, each offering its two children when work is wanted and
// doing them itself otherwise, as a walk hands over subdirectories: every
// item runs once, whatever the number of threads.
TEST(WorkPoolTest, EveryItemRunsOnceOnAnyNumberOfThreads) {
  constexpr int kItems = 3000;
  for (unsigned threads : {1u, 2u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(kItems);
    WorkPool<int> pool;
    std::function<void(int)> work = [&](int item) {
      ++runs[static_cast<size_t>(item)];
      for (int child : {2 * item + 1, 2 * item + 2}) {
        if (child >= kItems) continue;
        if (WorkWanted(pool)) {
          OfferWork(pool, At({static_cast<uint64_t>(child)}), child);
        } else {
          work(child);
        }
      }
    };
    RunWork(pool, threads, 100, At({0}), 0, [&](int item) { work(item); });
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)], 1) << i;
    EXPECT_TRUE(pool.waiting.empty());
    EXPECT_EQ(pool.running, 0u);
  }
}

// Idle threads take what is offered: four items run at once on four
// threads.
TEST(WorkPoolTest, IdleThreadsTakeTheItems) {
  std::mutex mutex;
  std::condition_variable all_in;
  unsigned running = 0;
  bool met = true;
  WorkPool<int> pool;
  RunWork(pool, 4, 100, At({0}), 0, [&](int item) {
    if (item == 0) {
      for (int i = 1; i <= 3; ++i) OfferWork(pool, At({static_cast<uint64_t>(i)}), i);
    }
    std::unique_lock<std::mutex> lock(mutex);
    ++running;
    all_in.notify_all();
    // Far longer than any scheduler takes: a failure, not a measure.
    if (!all_in.wait_for(lock, std::chrono::seconds(60), [&] { return running == 4; })) {
      met = false;
    }
  });
  EXPECT_TRUE(met);
}

// A thread that comes free takes the earliest item in the output's order;
// an item set aside (offered again) runs again after the earlier ones.
TEST(WorkPoolTest, TheEarliestItemIsTakenFirst) {
  std::vector<std::string> order;
  WorkPool<std::string> pool;
  bool set_aside = false;
  RunWork(pool, 1, 100, At({2}), std::string("walk"), [&](std::string item) {
    order.push_back(item);
    if (item == "walk" && !set_aside) {
      OfferWork(pool, At({5}), std::string("e"));
      OfferWork(pool, At({2, 3}), std::string("c"));
      OfferWork(pool, At({1, 7}), std::string("a"));
      OfferWork(pool, At({2, 1}), std::string("b"));
      EXPECT_TRUE(EarlierWorkWaits(pool, {2}));
      EXPECT_FALSE(EarlierWorkWaits(pool, {1, 7}));
      set_aside = true;
      OfferWork(pool, At({2, 2}), std::string("walk"));
    }
  });
  EXPECT_EQ(order, (std::vector<std::string>{"walk", "a", "b", "walk", "c", "e"}));
}

// Once ended, no more work is wanted, and what was offered still runs.
TEST(WorkPoolTest, AnEndWantsNoMoreWorkAndLosesNone) {
  std::vector<int> ran;
  WorkPool<int> pool;
  RunWork(pool, 1, 100, At({0}), 0, [&](int item) {
    ran.push_back(item);
    if (item != 0) return;
    EXPECT_TRUE(WorkWanted(pool));
    OfferWork(pool, At({1}), 1);
    EndWork(pool);
    EXPECT_FALSE(WorkWanted(pool));
  });
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
}

// Work is wanted only while at most half of the descriptor budget is held.
TEST(WorkPoolTest, TheDescriptorBudgetLimitsWhatIsOffered) {
  WorkPool<int> pool;
  RunWork(pool, 1, 8, At({0}), 0, [&](int) {
    for (int i = 0; i < 4; ++i) DescriptorOpened(pool);
    EXPECT_TRUE(WorkWanted(pool));
    DescriptorOpened(pool);
    EXPECT_FALSE(WorkWanted(pool));
    DescriptorClosed(pool);
    EXPECT_TRUE(WorkWanted(pool));
    for (int i = 0; i < 4; ++i) DescriptorClosed(pool);
  });
}

// Work is lacking while nothing waits and a thread is idle or other
// processes ask for some, and the descriptors allow more.
TEST(WorkPoolTest, WorkIsLackingOnlyWhereNothingWaitsForIdleThreadsOrOthers) {
  WorkPool<int> alone;
  RunWork(alone, 1, 8, At({0}), 0, [&](int item) {
    if (item != 0) return;
    EXPECT_FALSE(WorkLacking(alone));  // its only thread works
    SetWorkAsked(alone, 1);
    EXPECT_TRUE(WorkLacking(alone));
    for (int i = 0; i < 5; ++i) DescriptorOpened(alone);
    EXPECT_FALSE(WorkLacking(alone));
    for (int i = 0; i < 5; ++i) DescriptorClosed(alone);
    OfferWork(alone, At({1}), 1);
    EXPECT_FALSE(WorkLacking(alone));  // that one waits
  });
  WorkPool<int> ended;
  RunWork(ended, 1, 8, At({0}), 0, [&](int) {
    SetWorkAsked(ended, 1);
    EndWork(ended);
    EXPECT_FALSE(WorkLacking(ended));
  });

  // The second thread comes to wait for an item.
  WorkPool<int> pair;
  RunWork(pair, 2, 8, At({0}), 0, [&](int item) {
    if (item != 0) return;
    while (!ThreadsIdle(pair)) std::this_thread::yield();
    EXPECT_TRUE(WorkLacking(pair));
  });
}

// A thread without a free descriptor waits while another works, and tries
// again once that one closes one; alone, it does not wait.
TEST(WorkPoolTest, ADescriptorIsWaitedForOnlyWhileOthersWork) {
  WorkPool<int> alone;
  RunWork(alone, 1, 8, At({0}), 0,
          [&](int) { EXPECT_FALSE(WaitForDescriptor(alone, [] { return false; })); });

  // The other thread closes a descriptor once this one waits, or asks it
  // to stop.
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop);
    WorkPool<int> pool;
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    RunWork(pool, 2, 8, At({0}), 0, [&](int item) {
      if (item == 0) {
        DescriptorOpened(pool);
        OfferWork(pool, At({1}), 1);
        while (!started) std::this_thread::yield();
        EXPECT_EQ(WaitForDescriptor(pool, [&] { return stop.load(); }), !by_stop);
        if (by_stop) DescriptorClosed(pool);
        return;
      }
      started = true;
      for (;;) {
        std::lock_guard<std::mutex> lock(pool.mutex);
        if (pool.stuck > 0) break;
      }
      if (by_stop) {
        stop = true;
      } else {
        DescriptorClosed(pool);
      }
    });
  }
}

// A pause asked for is made once, when every thread at work has come to a
// point where it may pause; then they all go on.
TEST(WorkPoolTest, APauseWaitsForEveryThreadAtWork) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WorkPool<int> pool;
    std::atomic<bool> noted{true};
    std::atomic<int> started{0};
    std::atomic<int> arrived{0};
    std::atomic<int> pauses{0};
    std::atomic<int> after{0};
    RunWork(pool, 3, 100, At({0}), 0, [&](int item) {
      ++started;
      if (item == 0) {
        OfferWork(pool, At({1}), 1);
        OfferWork(pool, At({2}), 2);
      }
      ++arrived;
      PauseAll(
          pool, [&] { return noted.load(); },
          [&] {
            EXPECT_EQ(arrived.load(), started.load());
            ++pauses;
            // Threads that come meanwhile wait for this pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            noted = false;
          });
      ++after;
    });
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(after, 3);
  }
}

// A pool keeps an item ready for each of its threads, but for no more than
// a few: items beyond those only run ahead of the output.
TEST(WorkPoolTest, FewItemsAreKeptReadyForManyThreads) {
  struct Case {
    unsigned threads;
    unsigned kept_ready;
  };
  for (const Case& c : std::vector<Case>{{1, 1}, {2, 1}, {3, 3}, {16, 16}, {17, 16}, {256, 16}}) {
    SCOPED_TRACE(c.threads);
    EXPECT_EQ(ItemsKeptReady(c.threads), c.kept_ready);
    // Work is wanted until the idle threads and those kept ready have an
    // item each.
    WorkPool<int> pool;
    pool.threads = c.threads;
    pool.kept_ready = ItemsKeptReady(c.threads);
    pool.descriptor_budget = 100;
    pool.idle = 2;
    unsigned offered = 0;
    while (WorkWanted(pool) && offered < 1000) {
      OfferWork(pool, At({offered}), static_cast<int>(offered));
      ++offered;
    }
    EXPECT_EQ(offered, 2 + c.kept_ready);
  }
}

// A thread whose item cannot go on leaves it for earlier work only where
// no idle thread, nor another thread that left its item, is there for that
// work: of many threads that find the same item waiting, one goes.
TEST(WorkPoolTest, OneThreadComesForEachEarlierItem) {
  struct Case {
    const char* name;
    unsigned earlier;  // items waiting before the thread's place
    unsigned later;    // and after it
    unsigned idle;
    unsigned coming;
    bool comes;
  };
  for (const Case& c : std::vector<Case>{
           {"no earlier item", 0, 3, 0, 0, false},
           {"an earlier item, no one for it", 1, 0, 0, 0, true},
           {"an idle thread takes it", 1, 2, 1, 0, false},
           {"another thread comes for it", 1, 0, 0, 1, false},
           {"more earlier items than threads for them", 3, 0, 1, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    WorkPool<int> pool;
    for (unsigned i = 0; i < c.earlier; ++i) OfferWork(pool, At({1, i}), 0);
    for (unsigned i = 0; i < c.later; ++i) OfferWork(pool, At({3, i}), 0);
    pool.idle = c.idle;
    pool.coming = c.coming;
    EXPECT_EQ(ComeForEarlierWork(pool, {2}), c.comes);
    EXPECT_EQ(pool.coming, c.coming + (c.comes ? 1 : 0));
  }
}

// The threads that waited for the output while earlier work waited leave
// their items one by one: the first to ask goes, the others stay, and once
// it is back for the earliest item, the next may go.
TEST(WorkPoolTest, AThreadThatCameForEarlierWorkIsBackWithTheNextItem) {
  std::vector<std::string> order;
  WorkPool<std::string> pool;
  bool set_aside = false;
  RunWork(pool, 1, 100, At({2}), std::string("walk"), [&](std::string item) {
    order.push_back(item);
    if (item == "walk" && !set_aside) {
      OfferWork(pool, At({1}), std::string("earlier"));
      EXPECT_TRUE(ComeForEarlierWork(pool, {2}));
      EXPECT_FALSE(ComeForEarlierWork(pool, {3}));
      set_aside = true;
      OfferWork(pool, At({2}), std::string("walk"));
    } else if (item == "earlier") {
      EXPECT_EQ(pool.coming, 0u);
    }
  });
  EXPECT_EQ(order, (std::vector<std::string>{"walk", "earlier", "walk"}));
}

}  // namespace
