// The work of a pass on several threads: items of work (a directory to
// list, or a walk set aside) that the pass's threads take up as they come
// free. Each item has a place in the order of the pass's output (see
// RecordPlace); a thread that comes free takes the earliest item waiting,
// so that the work whose lines are due first is never left behind. A
// thread runs one item at a time, to its end or until it sets the item
// aside (offering it again), and then comes back for the next: work never
// runs inside other work. Work that helps an item under way (looks at the
// entries that its walk comes to next) is taken before all other. The pass
// is done when no item waits and none runs.
//
// The pool also keeps the budget of directory descriptors: work is wanted
// only while at most half of the descriptors are held, so that the
// threads' own descent finds them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <typename Item>
struct WorkPool {
  struct Waiting {
    const std::vector<uint64_t>* place;  // the offerer's, alive while the item waits
    Item item;
  };
  std::mutex mutex;
  std::condition_variable ready;  // an item offered, or the work all done
  std::vector<Waiting> waiting;   // offered, not yet taken (few)
  // Offered to be taken before any of `waiting` (see OfferFirstWork).
  std::vector<Item> first;
  unsigned threads = 1;     // that run the pass
  unsigned idle = 0;        // waiting for an item
  unsigned running = 0;     // items being worked on
  unsigned stuck = 0;       // threads that wait for something else (BeginOtherWait)
  unsigned coming = 0;      // threads on their way to earlier work (ComeForEarlierWork)
  unsigned kept_ready = 1;  // items wanted beyond the idle threads
  unsigned asked = 0;       // items asked for by other processes (see TakeWorkAway)
  bool ended = false;       // see EndWork
  bool pausing = false;     // see PauseAll
  bool pause_running = false;
  unsigned paused = 0;
  std::atomic<unsigned> descriptors{0};
  std::atomic<uint64_t> descriptors_freed{0};
  unsigned descriptor_budget = 0;
  // Nothing waits, and threads are idle or other processes ask for work:
  // kept under the mutex, read without it (see WorkLacking).
  std::atomic<bool> lacking{false};
};

namespace work_detail {
// Sets `lacking` anew after a change of the items waiting, the idle
// threads or the items asked for. The mutex is held.
template <typename Item>
void NoteLacking(WorkPool<Item>& pool) {
  bool lacking = !pool.ended && pool.waiting.empty() && pool.first.empty() &&
                 (pool.idle > 0 || pool.asked > 0);
  pool.lacking.store(lacking, std::memory_order_relaxed);
}
}  // namespace work_detail

// The processors online, at least 1.
inline unsigned OnlineProcessors() { return std::max(std::thread::hardware_concurrency(), 1u); }

// Items kept ready by a pool of many threads at most. More run ahead of
// the output to no gain: their lines wait for the earlier ones, and the
// threads for the output. On a local disk, 1 000 000 entries on 256
// threads took 20 s with one item ready per thread and 12 s with 16, on a
// slow file system no longer.
constexpr unsigned kMostItemsKeptReady = 16;

// How many items a pool of `threads` keeps ready beyond those its idle
// threads are about to take: a thread that finishes need not wait for the
// next, and on a slow file system every thread finds one.
inline unsigned ItemsKeptReady(unsigned threads) {
  return threads <= 2 ? 1 : std::min(threads, kMostItemsKeptReady);
}

// True when an item offered now would be taken soon: fewer items wait than
// idle threads and those kept ready, the descriptors held are at most half
// of the budget, and the work was not ended (EndWork). Makes room for the
// offer first, and for one item set aside by each thread, so that those
// offers ask for no memory. Throws std::bad_alloc.
template <typename Item>
bool WorkWanted(WorkPool<Item>& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.ended || pool.waiting.size() >= pool.idle + pool.kept_ready + pool.asked ||
      pool.descriptors.load() > pool.descriptor_budget / 2) {
    return false;
  }
  size_t room = pool.waiting.size() + 1 + pool.threads;
  if (pool.waiting.capacity() < room) pool.waiting.reserve(2 * room);
  return true;
}

// Offers `item`, whose output comes at `*place`, to the pool's threads:
// after WorkWanted answered true, or for an item that a thread sets aside,
// without asking for memory. `*place` stays as it is while the item waits.
// Returns true when idle threads are there for every item that waits, this
// one among them.
template <typename Item>
bool OfferWork(WorkPool<Item>& pool, const std::vector<uint64_t>* place, Item item) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.waiting.push_back({place, std::move(item)});
  work_detail::NoteLacking(pool);
  pool.ready.notify_one();
  return pool.idle >= pool.waiting.size() + pool.first.size();
}

// True when an item offered now to be taken before all others would be
// taken at once: a thread is idle that no such item waits for yet, and the
// work was not ended. Makes room for the offer first. Throws
// std::bad_alloc.
template <typename Item>
bool FirstWorkWanted(WorkPool<Item>& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.ended || pool.first.size() >= pool.idle) return false;
  if (pool.first.capacity() < pool.first.size() + 1) pool.first.reserve(pool.threads);
  return true;
}

// Offers `item` to be taken before any item that waits in order: work that
// helps work under way (which has its place in the output already), after
// FirstWorkWanted answered true.
template <typename Item>
void OfferFirstWork(WorkPool<Item>& pool, Item item) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.first.push_back(std::move(item));
  work_detail::NoteLacking(pool);
  pool.ready.notify_one();
}

// True when an item waits whose output comes before `place`.
template <typename Item>
bool EarlierWorkWaits(WorkPool<Item>& pool, const std::vector<uint64_t>& place) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  for (const auto& waiting : pool.waiting) {
    if (*waiting.place < place) return true;
  }
  return false;
}

namespace work_detail {
// This thread answered true to ComeForEarlierWork and has not come back for
// its next item yet.
inline thread_local bool coming_back = false;
}  // namespace work_detail

// True when this thread, whose item cannot go on for now, is to set it
// aside (offer it again) and come back for the earliest item: an item waits
// whose output comes before `place`, and no other thread is about to take
// it. Idle threads take the earliest items first, and so do the threads
// told to come before this one; so of the threads that wait for the output
// while earlier work waits, only as many leave their items as there is
// earlier work for them, instead of all of them taking turns.
template <typename Item>
bool ComeForEarlierWork(WorkPool<Item>& pool, const std::vector<uint64_t>& place) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  size_t earlier = 0;
  for (const auto& waiting : pool.waiting) {
    if (*waiting.place < place) ++earlier;
  }
  // Those take what is offered to be taken first before it.
  if (earlier + pool.first.size() <= pool.idle + pool.coming) return false;
  ++pool.coming;
  work_detail::coming_back = true;
  return true;
}

// No more work is wanted (WorkWanted is false from now on); what was
// offered is still taken and run, so that nothing is lost.
template <typename Item>
void EndWork(WorkPool<Item>& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.ended = true;
  work_detail::NoteLacking(pool);
}

// A thread of the pool waits for something other than work (the output, a
// descriptor): it counts as not working meanwhile, and as paused (see
// PauseAll). Once its wait is over, it goes on only after a pause.
template <typename Item>
void BeginOtherWait(WorkPool<Item>& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  ++pool.stuck;
  if (pool.pausing) pool.ready.notify_all();
}

template <typename Item>
void EndOtherWait(WorkPool<Item>& pool) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  pool.ready.wait(lock, [&pool] { return !pool.pausing; });
  --pool.stuck;
}

// Where `noted()`, every thread that works on an item pauses here, at a
// point where it may (between two entries): once all of them are here or
// wait for something else, the last to come runs `pause()` (which stops
// the process until it is continued) while the others wait, and then all
// go on. `noted()` is asked without the pool's mutex, and often: it must
// be cheap.
template <typename Item, typename Noted, typename Pause>
void PauseAll(WorkPool<Item>& pool, Noted noted, Pause pause) {
  if (!noted()) return;
  std::unique_lock<std::mutex> lock(pool.mutex);
  // A pause that ended while this thread waited for the mutex has done
  // what was noted.
  if (!pool.pausing && !noted()) return;
  pool.pausing = true;
  ++pool.paused;
  pool.ready.notify_all();
  while (pool.pausing) {
    // A thread that comes while the last one runs `pause()` (the mutex is
    // free then) waits for that pause to end instead of making a second.
    if (!pool.pause_running && pool.paused + pool.stuck >= pool.running) {
      pool.pause_running = true;
      lock.unlock();
      pause();
      lock.lock();
      pool.pause_running = false;
      pool.pausing = false;
      pool.ready.notify_all();
      break;
    }
    pool.ready.wait(lock);
  }
  --pool.paused;
}

// A directory descriptor was opened, or closed, by the pass.
template <typename Item>
void DescriptorOpened(WorkPool<Item>& pool) {
  pool.descriptors.fetch_add(1);
}

template <typename Item>
void DescriptorClosed(WorkPool<Item>& pool) {
  pool.descriptors.fetch_sub(1);
  pool.descriptors_freed.fetch_add(1);
}

// The other threads hold descriptors of the directories they work on, which
// one thread alone would have closed by now. A thread that found none free
// waits here until another thread closes one (true: try again), or until no
// other thread works, so that none will, or `stop()` (false).
template <typename Item, typename Stop>
bool WaitForDescriptor(WorkPool<Item>& pool, Stop stop) {
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  uint64_t freed = pool.descriptors_freed.load();
  std::unique_lock<std::mutex> lock(pool.mutex);
  ++pool.stuck;
  if (pool.pausing) pool.ready.notify_all();
  bool again = false;
  for (;;) {
    if (pool.descriptors_freed.load() != freed) {
      again = true;
      break;
    }
    bool others_work = pool.running > pool.stuck ||
                       (pool.idle > 0 && (!pool.waiting.empty() || !pool.first.empty()));
    if (!others_work || stop()) break;
    pool.ready.wait_for(lock, kLookAgain);
  }
  pool.ready.wait(lock, [&pool] { return !pool.pausing; });
  --pool.stuck;
  return again;
}

// True when a thread of the pool waits for an item and none waits for it.
template <typename Item>
bool ThreadsIdle(WorkPool<Item>& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  return pool.idle > 0 && pool.waiting.empty() && pool.first.empty();
}

// True when an item offered now would be taken soon although no thread of
// the pool offers one: nothing waits, and a thread is idle or other
// processes ask for work (see SetWorkAsked); the descriptors held are at
// most half of the budget, and the work was not ended. Cheap where it is
// false, as it mostly is: it takes the mutex only otherwise, and then
// makes room for the offer, so that it asks for no memory. Throws
// std::bad_alloc.
template <typename Item>
bool WorkLacking(WorkPool<Item>& pool) {
  if (!pool.lacking.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (!pool.lacking.load(std::memory_order_relaxed) ||
      pool.descriptors.load() > pool.descriptor_budget / 2) {
    return false;
  }
  size_t room = pool.waiting.size() + 1 + pool.threads;
  if (pool.waiting.capacity() < room) pool.waiting.reserve(2 * room);
  return true;
}

// Other processes ask for `asked` items (see WorkWanted): the pool keeps
// that many more ready for them.
template <typename Item>
void SetWorkAsked(WorkPool<Item>& pool, unsigned asked) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.asked = asked;
  work_detail::NoteLacking(pool);
}

// Takes a waiting item that `lendable(const Item&)` accepts out of the
// pool, for work elsewhere (another process): the latest such, whose output
// is due last, so that the pool's own threads keep the work due first. The
// item counts as running, and as waiting for something else, until it is
// brought back (BringWorkBack): the work is not done before. False when no
// such item waits.
template <typename Item, typename Lendable>
bool TakeWorkAway(WorkPool<Item>& pool, Lendable lendable, Item& item) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  auto latest = pool.waiting.end();
  for (auto it = pool.waiting.begin(); it != pool.waiting.end(); ++it) {
    if (lendable(it->item) && (latest == pool.waiting.end() || *latest->place < *it->place)) {
      latest = it;
    }
  }
  if (latest == pool.waiting.end()) return false;
  item = std::move(latest->item);
  pool.waiting.erase(latest);
  work_detail::NoteLacking(pool);
  ++pool.running;
  ++pool.stuck;
  return true;
}

// Counts an item that never waited in the pool as taken away for work
// elsewhere, as TakeWorkAway does: it runs until it is brought back.
template <typename Item>
void CountWorkAway(WorkPool<Item>& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  ++pool.running;
  ++pool.stuck;
}

// Offers an item taken away (TakeWorkAway, CountWorkAway) again, at
// `*place`, for the pool's threads to go on with.
template <typename Item>
void BringWorkBack(WorkPool<Item>& pool, const std::vector<uint64_t>* place, Item item) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.waiting.push_back({place, std::move(item)});
  work_detail::NoteLacking(pool);
  --pool.running;
  --pool.stuck;
  pool.ready.notify_all();
}

namespace work_detail {

// Takes the earliest item waiting. The mutex is held.
template <typename Item>
Item TakeEarliest(WorkPool<Item>& pool) {
  auto earliest =
      std::min_element(pool.waiting.begin(), pool.waiting.end(),
                       [](const auto& a, const auto& b) { return *a.place < *b.place; });
  Item item = std::move(earliest->item);
  pool.waiting.erase(earliest);
  return item;
}

template <typename Item, typename Run>
void RunItems(WorkPool<Item>& pool, Run& run) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  for (;;) {
    if ((!pool.first.empty() || !pool.waiting.empty()) && !pool.pausing) {
      Item item;
      if (!pool.first.empty()) {
        item = std::move(pool.first.back());
        pool.first.pop_back();
      } else {
        item = TakeEarliest(pool);
      }
      NoteLacking(pool);
      ++pool.running;
      lock.unlock();
      run(std::move(item));
      lock.lock();
      --pool.running;
      if (work_detail::coming_back) {
        work_detail::coming_back = false;
        --pool.coming;
      }
      if ((pool.running == 0 && pool.waiting.empty() && pool.first.empty()) || pool.pausing) {
        pool.ready.notify_all();
      }
      continue;
    }
    if (pool.running == 0) return;
    ++pool.idle;
    NoteLacking(pool);
    pool.ready.wait(lock);
    --pool.idle;
    NoteLacking(pool);
  }
}

}  // namespace work_detail

// Runs `first`, whose output comes at `*place`, and all work offered from
// it on `threads` threads, this one among them, until no item waits and
// none runs; `run(Item&&)` works on one item (and must not throw). Where
// fewer threads can be had, the work runs on those there are. `budget`: the
// directory descriptors the pass may hold. Throws std::bad_alloc before
// anything runs.
template <typename Item, typename Run>
void RunWork(WorkPool<Item>& pool, unsigned threads, unsigned budget,
             const std::vector<uint64_t>* place, Item first, Run run) {
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.threads = std::max(threads, 1u);
    pool.kept_ready = ItemsKeptReady(pool.threads);
    pool.descriptor_budget = budget;
    pool.waiting.reserve(2 * (pool.threads + pool.kept_ready) + 1);
    pool.waiting.push_back({place, std::move(first)});
  }
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(pool.threads - 1);
    for (unsigned i = 1; i < pool.threads; ++i) {
      helpers.emplace_back([&pool, &run] { work_detail::RunItems(pool, run); });
    }
  } catch (const std::exception&) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.threads = static_cast<unsigned>(helpers.size()) + 1;
  }
  work_detail::RunItems(pool, run);
  for (std::thread& helper : helpers) helper.join();
}
