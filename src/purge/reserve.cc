#include "purge/reserve.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Enough for a pass to unwind: the lines at hand, the pieces that close,
// the error report.
constexpr size_t kReserveBytes = 4 * 1024 * 1024;

std::atomic<void*> reserve{nullptr};
std::atomic<bool> ran_out{false};

void GiveReserveBack() {
  void* kept = reserve.exchange(nullptr);
  if (kept == nullptr) throw std::bad_alloc();
  ran_out.store(true);
  std::free(kept);
}

}  // namespace

bool KeepMemoryReserve() {
  if (reserve.load() != nullptr) return true;
  // Address space only: its pages are never touched, so it costs no
  // resident memory. What runs out is address space (a limit such as
  // LimitAS= or ulimit -v); a limit on resident memory ends a process
  // without a failed allocation.
  void* kept = std::malloc(kReserveBytes);
  if (kept == nullptr) return false;
  reserve.store(kept);
  std::set_new_handler(GiveReserveBack);
  return true;
}

bool MemoryRanOut() { return ran_out.load(std::memory_order_relaxed); }
