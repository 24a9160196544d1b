#include <mpi.h>
#include <time.h>

#include <climits>
#include <cstdlib>

#include "platform/ranks.h"

namespace {

// All messages carry one tag: messages from one rank to another arrive in
// the order they were sent.
constexpr int kTag = 1;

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
  // MPI's own wait for a large message to be taken spins on a processor
  // that the rank's threads and the other ranks need: this one looks again
  // every 50 microseconds instead.
  MPI_Request request;
  MPI_Isend(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank, kTag, MPI_COMM_WORLD,
            &request);
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) return;
    struct timespec wait = {0, 50 * 1000};
    nanosleep(&wait, nullptr);
  }
}

bool ReceiveFromRank(std::string& bytes, int& from, bool wait) {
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

void EndRanks() { MPI_Finalize(); }

void AbortRanks(int code) {
  MPI_Abort(MPI_COMM_WORLD, code);
  std::_Exit(code);
}
