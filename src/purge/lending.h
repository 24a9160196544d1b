// Work of a pass lent to other processes (fegaus-mpi): items taken out of
// the pass, each under an id of its own, until the process that took one
// over gives it back. Only while the pass is open for lending (OpenLending
// to CloseLending) is anything lent; what was lent stays known after the
// pass closed, until it is given back.
//
// The lending's mutex is taken before the pass's own (the pool's, and its
// record's); the callbacks below run under it, so that the pass cannot
// close meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

template <typename Pass, typename Item>
struct LentWork {
  std::mutex mutex;
  Pass* pass = nullptr;  // while a pass is open for lending
  int asking = 0;        // other processes that ask for work
  bool stopped = false;  // see StopLending
  uint64_t next_id = 1;
  std::map<uint64_t, Item> lent;
};

// Opens `pass` for lending; `asked(Pass&, int asking)` tells it how many
// processes ask for work, and `stop(Pass&)` stops it at once where the work
// was stopped before (see StopLending).
template <typename Pass, typename Item, typename Asked, typename Stop>
void OpenLending(LentWork<Pass, Item>& lending, Pass& pass, Asked asked, Stop stop) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  lending.pass = &pass;
  asked(pass, lending.asking);
  if (lending.stopped) stop(pass);
}

// Stops the work: the pass open for lending, if any, and every pass opened
// for it from now on, through `stop(Pass&)`.
template <typename Pass, typename Item, typename Stop>
void StopLending(LentWork<Pass, Item>& lending, Stop stop) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  lending.stopped = true;
  if (lending.pass != nullptr) stop(*lending.pass);
}

// Whether the work was stopped (see StopLending).
template <typename Pass, typename Item>
bool LendingStopped(LentWork<Pass, Item>& lending) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  return lending.stopped;
}

template <typename Pass, typename Item>
void CloseLending(LentWork<Pass, Item>& lending) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  lending.pass = nullptr;
}

// `change` more processes ask for work (fewer where negative); the pass
// open for lending, if any, is told through `asked(Pass&, int asking)`.
template <typename Pass, typename Item, typename Asked>
void ChangeAsking(LentWork<Pass, Item>& lending, int change, Asked asked) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  lending.asking += change;
  if (lending.pass != nullptr) asked(*lending.pass, lending.asking);
}

// Lends the item that `take(Pass&, Item&)` takes out of the open pass, if
// it takes one (true). Returns the item's id, or 0 when nothing was lent.
template <typename Pass, typename Item, typename Take>
uint64_t LendItem(LentWork<Pass, Item>& lending, Take take) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  if (lending.pass == nullptr) return 0;
  Item item;
  if (!take(*lending.pass, item)) return 0;
  uint64_t id = lending.next_id++;
  lending.lent.emplace(id, std::move(item));
  return id;
}

// The item lent under `id`, while the pass is open and it is not given
// back: nullptr otherwise. It stays where it is until GiveBack, which only
// the caller's thread calls.
template <typename Pass, typename Item>
Item* FindLent(LentWork<Pass, Item>& lending, uint64_t id) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  auto lent = lending.lent.find(id);
  if (lent == lending.lent.end() || lending.pass == nullptr) return nullptr;
  return &lent->second;
}

// Gives the item lent under `id` back to `back(Item&)`, which runs under
// the mutex: the pass that the item goes back to may end as soon as it has
// it, and cannot close (see CloseLending) before `back` is done with it.
// False when no item is lent under `id`.
template <typename Pass, typename Item, typename Back>
bool GiveBack(LentWork<Pass, Item>& lending, uint64_t id, Back back) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  auto lent = lending.lent.find(id);
  if (lent == lending.lent.end()) return false;
  Item item = std::move(lent->second);
  lending.lent.erase(lent);
  back(item);
  return true;
}

// What `look(Pass&)` answers of the pass open for lending; false where
// none is open.
template <typename Pass, typename Item, typename Look>
bool LookAtLendingPass(LentWork<Pass, Item>& lending, Look look) {
  std::lock_guard<std::mutex> lock(lending.mutex);
  return lending.pass != nullptr && look(*lending.pass);
}
