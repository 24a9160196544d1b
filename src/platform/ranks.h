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
// the order they were sent. Nothing goes to a rank given up.
void SendToRank(int rank, std::string_view bytes);

// `rank` is taken for gone (its process died, or its machine): what was
// sent to it is no longer waited for, and the run can no longer end
// together (see EndRanks).
void GiveUpRank(int rank);

// Takes the next whole message from any rank into `bytes` and `from`, or
// returns false at once when none is there. Never waits for the rest of a
// message: that of a rank that dies while sending it never comes.
bool ReceiveFromRank(std::string& bytes, int& from);

// Every rank hands in `own`; every rank gets what each handed in, by rank.
std::vector<std::string> GatherFromAllRanks(std::string_view own);

// Ends this process's part in the run, after every message was taken. Once
// a rank was given up, only those sent to the others are waited for, and
// the process leaves the run without ending it with them (MPI would wait
// for the gone rank).
void EndRanks();

// Ends every rank of the run at once with `code`.
[[noreturn]] void AbortRanks(int code);
