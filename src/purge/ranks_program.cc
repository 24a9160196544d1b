#include "purge/ranks_program.h"

#include <time.h>

#include <atomic>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/display_text.h"
#include "platform/files.h"
#include "platform/output.h"
#include "platform/ranks.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "purge/options.h"
#include "purge/program.h"
#include "purge/purge.h"
#include "purge/rank_messages.h"
#include "purge/settings.h"

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

// A rank sends the lines of a directory taken over in batches of at most
// this many bytes, one at a time: the next only once its giver has taken
// the last into its record...
constexpr size_t kBatchBytes = 32 * 1024;
// ...and its threads delete no further while this many bytes of its lines
// are not yet taken: what a rank that dies leaves unshown. Two batches, so
// that one is on its way while the next fills.
constexpr size_t kUndeliveredBytes = 2 * kBatchBytes;

// The messenger of a rank, with nothing to do, looks again after this
// long: MPI's own blocking waits would spin on a processor that the
// rank's threads and the other ranks need.
constexpr long kIdleWaitNs = 500 * 1000;

void IdleWait() {
  struct timespec wait = {0, kIdleWaitNs};
  nanosleep(&wait, nullptr);
}

void Send(int rank, const RankMessage& message) { SendToRank(rank, EncodeRankMessage(message)); }

void Send(int rank, RankMessageKind kind, uint64_t id = 0) {
  RankMessage message;
  message.kind = kind;
  message.directory.id = id;
  Send(rank, message);
}

// Takes the next message of any rank, without waiting; false when none is
// there. Bytes that are no message are dropped.
bool Receive(RankMessage& message, int& from) {
  std::string bytes;
  while (ReceiveFromRank(bytes, from, false)) {
    if (DecodeRankMessage(bytes, message)) return true;
  }
  return false;
}

// What a rank found as the root, to compare with the others.
std::string RootIdentityText(const std::string& mask) {
  uint64_t file_system = 0;
  uint64_t inode = 0;
  int opened = IdentifyPurgeRoot(mask, file_system, inode);
  return std::to_string(opened) + " " + std::to_string(file_system) + " " + std::to_string(inode);
}

// The first rank that sees another root than rank 0, or 0.
int RankWithOtherRoot(const std::vector<std::string>& roots) {
  for (size_t rank = 1; rank < roots.size(); ++rank) {
    if (roots[rank] != roots[0]) return static_cast<int>(rank);
  }
  return 0;
}

PassSettings PassSettingsOf(const ProgramOptions& options) {
  PassSettings pass;
  pass.dry_run = options.dry_run;
  pass.quiet = options.quiet;
  pass.age_by = options.age_by;
  pass.excluded = options.excluded;
  pass.jobs = options.jobs;
  return pass;
}

// The words of `fegaus --once` with the words that fegaus-mpi was given.
std::vector<const char*> OnceWords(int argc, char** argv) {
  std::vector<const char*> words;
  words.push_back(argv[0]);
  words.push_back("--once");
  for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
  words.push_back(nullptr);
  return words;
}

// Rank 0: runs the pass of `fegaus --once` on a thread of its own, and
// meanwhile lends subdirectories to the ranks that ask for work and takes
// their lines into the pass's record. Returns the pass's exit code once
// every rank has ended.
int RunFirstRank(int argc, char** argv) {
  int ranks = RankCount();
  std::shared_ptr<Lending> lending = StartLending();
  // The pass keeps a subdirectory ready for each other rank, not only for
  // those that ask just now: a rank that comes back for more finds one
  // without waiting for rank 0's walk to come to the next.
  CountAskingForWork(*lending, ranks - 1);
  std::vector<const char*> words = OnceWords(argc, argv);
  std::atomic<bool> pass_done{false};
  int code = 0;
  std::thread pass([&] {
    code = RunProgramBeforeEnd(static_cast<int>(words.size()) - 1, words.data(), lending.get());
    pass_done.store(true);
  });
  struct Batch {
    int from;
    RankMessage lines;
  };
  std::deque<Batch> batches;  // not yet taken, one of each rank at most
  std::deque<int> asking;     // ranks that wait for work
  RankMessage message;
  int from = 0;
  while (!pass_done.load()) {
    bool busy = false;
    while (Receive(message, from)) {
      busy = true;
      switch (message.kind) {
        case RankMessageKind::kAskForWork:
          asking.push_back(from);
          break;
        case RankMessageKind::kLines:
          batches.push_back({from, std::move(message)});
          break;
        case RankMessageKind::kWorkDone:
          // Its last lines were taken before.
          EndLent(*lending, message.directory.id, message.done);
          break;
        default:
          break;
      }
    }
    for (auto batch = batches.begin(); batch != batches.end();) {
      if (!TakeLentLines(*lending, batch->lines.directory.id, batch->lines.text)) {
        ++batch;
        continue;
      }
      Send(batch->from, RankMessageKind::kLinesTaken, batch->lines.directory.id);
      batch = batches.erase(batch);
      busy = true;
    }
    RankMessage work;
    work.kind = RankMessageKind::kWork;
    while (!asking.empty() && LendDirectory(*lending, work.directory)) {
      Send(asking.front(), work);
      asking.pop_front();
      busy = true;
    }
    if (!busy) IdleWait();
  }
  pass.join();
  for (int rank = 1; rank < ranks; ++rank) Send(rank, RankMessageKind::kEnd);
  int ended = 1;
  while (ended < ranks) {
    if (!Receive(message, from)) {
      IdleWait();
    } else if (message.kind == RankMessageKind::kEnded) {
      ++ended;
    }
  }
  EndRanks();
  EndByNotedSignal();
  return code;
}

// Lists the subdirectory `lent` on this rank's threads while this thread
// sends its lines to rank 0, a batch at a time. Returns what it did.
LentOutcome RunLent(const std::string& mask, PassSettings settings, const LentDirectory& lent) {
  settings.cutoff = lent.cutoff;
  LentOutcome outcome;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      PurgeLentDirectory(mask, settings, lent, outcome);
    } catch (const std::exception& error) {
      WriteError("fegaus-mpi: Rang " + std::to_string(OwnRank()) + ": " + error.what() + "\n");
    }
    FlushOutput();
    done.store(true);
  });
  bool in_flight = false;
  RankMessage message;
  int from = 0;
  for (;;) {
    bool busy = false;
    if (!in_flight) {
      bool finished = done.load();
      RankMessage lines;
      lines.kind = RankMessageKind::kLines;
      lines.directory.id = lent.id;
      lines.text = TakeForwardedOutput(kBatchBytes);
      if (!lines.text.empty()) {
        Send(0, lines);
        in_flight = true;
        busy = true;
      } else if (finished) {
        break;
      }
    }
    while (Receive(message, from)) {
      busy = true;
      if (message.kind == RankMessageKind::kLinesTaken) {
        in_flight = false;
        ForwardedOutputDelivered();
      }
    }
    if (!busy) IdleWait();
  }
  worker.join();
  return outcome;
}

// Every other rank: asks rank 0 for work, works on what it lends, and
// ends when rank 0 says so. Returns the exit code of this rank.
int RunOtherRank(const std::string& mask, const PassSettings& settings) {
  ForwardOutput(kUndeliveredBytes);
  CatchSignals();
  HoldSignalEnds(true);
  bool asked = false;
  RankMessage message;
  int from = 0;
  for (;;) {
    if (!asked) {
      Send(0, RankMessageKind::kAskForWork);
      asked = true;
    }
    if (!Receive(message, from)) {
      IdleWait();
      continue;
    }
    if (message.kind == RankMessageKind::kEnd) break;
    if (message.kind != RankMessageKind::kWork) continue;
    asked = false;
    RankMessage done;
    done.kind = RankMessageKind::kWorkDone;
    done.directory.id = message.directory.id;
    done.done = RunLent(mask, settings, message.directory);
    Send(0, done);
  }
  Send(0, RankMessageKind::kEnded);
  EndRanks();
  int signal_number = NotedEndSignal();
  if (signal_number != 0) EndAsIfUncaught(signal_number);
  // Rank 0 says how the pass went: it has every rank's counts.
  return 0;
}

}  // namespace

int RunRanks(int argc, char** argv) {
  if (!StartRanks(&argc, &argv)) {
    WriteError("fegaus-mpi: MPI lässt sich nicht starten; es wird nichts gelöscht\n");
    return kExitError;
  }
  bool first = OwnRank() == 0;
  // mpirun may hand a rank a terminal: the record is plain lines all the
  // same, as a scheduled job writes them.
  WritePlainLines();
  // mpirun reads what rank 0 writes as it comes and keeps it until it is
  // written where mpirun's own output goes: the pipe between them bounds
  // nothing, and held to the room of a pipe, the pass on all ranks would
  // keep hardly more than a directory's lines ahead of its earliest.
  if (first) OutputReaderKeepsAll();
  ProgramOptions options;
  if (!ParseOptions(argc, argv, options) || !CheckRanksOptions(options)) {
    if (first) WriteError("fegaus-mpi: " + options.refusal + "\n" + RanksShortUsageText());
    EndRanks();
    return kExitUsage;
  }
  if (options.help || options.version) {
    if (first) {
      WriteStr(options.help ? RanksUsageText() : RanksVersionText());
      FlushOutput();
    }
    EndRanks();
    return 0;
  }
  std::string days = options.words[0];
  std::string mask = options.words[1];
  ResolveSettings(days, mask);
  // Every rank must see the same root before anything is deleted.
  std::vector<std::string> roots = GatherFromAllRanks(RootIdentityText(mask));
  int other = RankWithOtherRoot(roots);
  if (other != 0) {
    if (first) {
      WriteError("fegaus-mpi: Rang " + std::to_string(other) + " sieht als Verzeichnis " +
                 DisplayText(MaskDirectory(mask)) +
                 " ein anderes als Rang 0 oder keines (Dateisystem oder Inode); es wird "
                 "nichts gelöscht\n");
    }
    EndRanks();
    return kExitError;
  }
  if (first && RankCount() == 1) {
    std::vector<const char*> words = OnceWords(argc, argv);
    int code = RunProgramBeforeEnd(static_cast<int>(words.size()) - 1, words.data());
    EndRanks();
    EndByNotedSignal();
    return code;
  }
  if (first) return RunFirstRank(argc, argv);
  return RunOtherRank(mask, PassSettingsOf(options));
}
