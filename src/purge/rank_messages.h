// The messages between the ranks of fegaus-mpi, as bytes: a kind, then its
// fields (numbers as 8 bytes, little end first; texts as their length and
// their bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "purge/purge.h"

enum class RankMessageKind : uint8_t {
  kAskForWork = 1,  // an idle rank to the giver
  kNoWork,          // the giver: nothing to give now
  kWork,            // the giver: a directory to work on (`directory`)
  kLines,           // the taker: lines of the directory `id` (`text`)
  kLinesTaken,      // the giver: the lines of `id` were taken; more may come
  kWorkDone,        // the taker: the directory `id` is done (`done`)
  kEnd,             // rank 0: the pass is over
  kEnded,           // a rank: ends now, sends nothing more (`text`: what it has
                    // to say of work lost with a rank that died)
  kStop,            // rank 0: the pass is to end early, after the entry at hand
  kAlive,           // a rank: is still there (sent every so often)
  kRankLost,        // rank 0: the rank `id` is gone
  kLeave,           // rank 0: its record is written, the ranks may leave
};

struct RankMessage {
  RankMessageKind kind = RankMessageKind::kNoWork;
  LentDirectory directory;  // kWork (its id also names kLines, kLinesTaken, kWorkDone,
                            // and the rank of kRankLost)
  std::string text;         // kLines, kEnded
  LentOutcome done;         // kWorkDone
};

// The message as bytes.
std::string EncodeRankMessage(const RankMessage& message);

// Reads `bytes` into `message`; false when they are no whole message.
bool DecodeRankMessage(std::string_view bytes, RankMessage& message);
