#include <mpi.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <iterator>
#include <list>
#include <string>

#include "platform/ranks.h"

namespace {

// All messages carry one tag: messages from one rank to another arrive in
// the order they were sent.
constexpr int kTag = 1;

// A message on its way, and its bytes, which MPI reads until it has left.
struct Sending {
  std::string bytes;
  MPI_Request request = MPI_REQUEST_NULL;
};
std::list<Sending> sends;

// Forgets the messages that have left.
void ForgetSent() {
  for (auto sending = sends.begin(); sending != sends.end();) {
    int done = 0;
    MPI_Test(&sending->request, &done, MPI_STATUS_IGNORE);
    sending = done ? sends.erase(sending) : std::next(sending);
  }
}

}  // namespace

bool StartRanks(int* argc, char*** argv) {
  int provided = MPI_THREAD_SINGLE;
  if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) return false;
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
  sends.emplace_back();
  Sending& sending = sends.back();
  sending.bytes.assign(bytes);
  MPI_Isend(sending.bytes.data(), static_cast<int>(sending.bytes.size()), MPI_BYTE, rank, kTag,
            MPI_COMM_WORLD, &sending.request);
  ForgetSent();
}

bool ReceiveFromRank(std::string& bytes, int& from, bool wait) {
  ForgetSent();
  MPI_Status status;
  if (wait) {
    MPI_Probe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &status);
  } else {
    int found = 0;
    MPI_Iprobe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &found, &status);
    if (!found) return false;
  }
  int count = 0;
  MPI_Get_count(&status, MPI_BYTE, &count);
  bytes.resize(static_cast<size_t>(count));
  from = status.MPI_SOURCE;
  MPI_Recv(bytes.data(), count, MPI_BYTE, from, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  return true;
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
  MPI_Finalize();
}

void AbortRanks(int code) {
  MPI_Abort(MPI_COMM_WORLD, code);
  std::_Exit(code);
}
