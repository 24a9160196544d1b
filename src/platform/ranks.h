// The processes of one run started together by MPI (ranks), as seen by one
// of them: how many there are, which one this is, and byte messages
// between them. Only the thread that started the ranks calls these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Starts this process's part in the run, for calls from this thread only
// (the others never call MPI). Returns false where MPI could not be
// started.
bool StartRanks(int* argc, char*** argv);

// This process's rank (0 to RankCount() - 1), and the number of ranks.
int OwnRank();
int RankCount();

// Sends `bytes` to `rank` without waiting for it to take them: they are
// kept until they have left. Messages from one rank to another arrive in
// the order they were sent.
void SendToRank(int rank, std::string_view bytes);

// Takes the next message from any rank into `bytes` and `from`. With
// `wait`, waits for one; without, returns false at once when none is there.
bool ReceiveFromRank(std::string& bytes, int& from, bool wait);

// Every rank hands in `own`; every rank gets what each handed in, by rank.
std::vector<std::string> GatherFromAllRanks(std::string_view own);

// Ends this process's part in the run, after every message was taken.
void EndRanks();

// Ends every rank of the run at once with `code`.
[[noreturn]] void AbortRanks(int code);
