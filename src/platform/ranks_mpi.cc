#include <mpi.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <iterator>
#include <list>
#include <set>
#include <string>

#include "platform/ranks.h"

namespace {

// All messages carry one tag: messages from one rank to another arrive in
// the order they were sent.
constexpr int kTag = 1;

// A message on its way, and its bytes, which MPI reads until it has left.
struct Sending {
  int rank = 0;
  std::string bytes;
  MPI_Request request = MPI_REQUEST_NULL;
};
std::list<Sending> sends;
// A message coming in, and its bytes, which MPI fills until it is whole.
// Messages of one rank are taken in the order they came.
struct Receiving {
  int rank = 0;
  std::string bytes;
  MPI_Request request = MPI_REQUEST_NULL;
};
std::list<Receiving> receives;

// Ranks given up, and what was on its way to or from them: MPI may read or
// fill it still.
std::set<int> given_up;
std::list<Sending> abandoned;
std::list<Receiving> abandoned_receives;

// Forgets the messages that have left, or that failed to (a connection
// lost with a rank that died: it is given up above).
void ForgetSent() {
  for (auto sending = sends.begin(); sending != sends.end();) {
    int done = 0;
    if (MPI_Test(&sending->request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) done = 1;
    sending = done ? sends.erase(sending) : std::next(sending);
  }
}

}  // namespace

bool StartRanks(int* argc, char*** argv) {
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) return false;
  // A rank that dies ends no other by MPI's hand: the others notice that it
  // is silent, and end in order.
  MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
  return provided >= MPI_THREAD_FUNNELED;
}

int OwnRank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int RankCount() {
  int count = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &count);
  return count;
}

void SendToRank(int rank, std::string_view bytes) {
  // The bytes stay here until the message has left: a rank never waits for
  // another to take a message, so that two ranks that send each other a
  // large one at once (which waits for its receiver) both go on.
  if (given_up.count(rank) != 0) return;
  sends.emplace_back();
  Sending& sending = sends.back();
  sending.rank = rank;
  sending.bytes.assign(bytes);
  if (MPI_Isend(sending.bytes.data(), static_cast<int>(sending.bytes.size()), MPI_BYTE, rank, kTag,
                MPI_COMM_WORLD, &sending.request) != MPI_SUCCESS) {
    sends.pop_back();
  }
  ForgetSent();
}

void GiveUpRank(int rank) {
  given_up.insert(rank);
  for (auto sending = sends.begin(); sending != sends.end();) {
    auto next = std::next(sending);
    if (sending->rank == rank) abandoned.splice(abandoned.end(), sends, sending);
    sending = next;
  }
  for (auto receiving = receives.begin(); receiving != receives.end();) {
    auto next = std::next(receiving);
    if (receiving->rank == rank) {
      abandoned_receives.splice(abandoned_receives.end(), receives, receiving);
    }
    receiving = next;
  }
}

bool ReceiveFromRank(std::string& bytes, int& from) {
  ForgetSent();
  // Takes in what has come, without waiting for the rest of a message: a
  // large one comes in parts, and one whose sender died may never be whole.
  for (;;) {
    int found = 0;
    MPI_Message handle = MPI_MESSAGE_NULL;
    MPI_Status status;
    if (MPI_Improbe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &found, &handle, &status) !=
            MPI_SUCCESS ||
        !found) {
      break;
    }
    int count = 0;
    MPI_Get_count(&status, MPI_BYTE, &count);
    receives.emplace_back();
    Receiving& receiving = receives.back();
    receiving.rank = status.MPI_SOURCE;
    receiving.bytes.resize(static_cast<size_t>(count));
    if (MPI_Imrecv(receiving.bytes.data(), count, MPI_BYTE, &handle, &receiving.request) !=
        MPI_SUCCESS) {
      receives.pop_back();
    }
  }
  // The first whole message of a rank whose earlier ones were all taken.
  std::set<int> unfinished;
  for (auto receiving = receives.begin(); receiving != receives.end();) {
    if (unfinished.count(receiving->rank) != 0) {
      ++receiving;
      continue;
    }
    int done = 0;
    if (MPI_Test(&receiving->request, &done, MPI_STATUS_IGNORE) != MPI_SUCCESS) {
      // Cut off: no message.
      receiving = receives.erase(receiving);
      continue;
    }
    if (!done) {
      unfinished.insert(receiving->rank);
      ++receiving;
      continue;
    }
    bytes = std::move(receiving->bytes);
    from = receiving->rank;
    receives.erase(receiving);
    return true;
  }
  return false;
}

std::vector<std::string> GatherFromAllRanks(std::string_view own) {
  int count = RankCount();
  int size = static_cast<int>(own.size());
  std::vector<int> sizes(static_cast<size_t>(count));
  MPI_Allgather(&size, 1, MPI_INT, sizes.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::vector<int> offsets(static_cast<size_t>(count));
  int total = 0;
  for (int i = 0; i < count; ++i) {
    offsets[static_cast<size_t>(i)] = total;
    total += sizes[static_cast<size_t>(i)];
  }
  std::string all(static_cast<size_t>(total), '\0');
  MPI_Allgatherv(own.data(), size, MPI_BYTE, all.data(), sizes.data(), offsets.data(), MPI_BYTE,
                 MPI_COMM_WORLD);
  std::vector<std::string> each;
  each.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    each.push_back(all.substr(static_cast<size_t>(offsets[static_cast<size_t>(i)]),
                              static_cast<size_t>(sizes[static_cast<size_t>(i)])));
  }
  return each;
}

void EndRanks() {
  // Every message sent leaves before the end: its receiver takes it.
  while (!sends.empty()) {
    struct timespec wait = {0, 50 * 1000};
    nanosleep(&wait, nullptr);
    ForgetSent();
  }
  if (given_up.empty()) MPI_Finalize();
}

void AbortRanks(int code) {
  MPI_Abort(MPI_COMM_WORLD, code);
  std::_Exit(code);
}
