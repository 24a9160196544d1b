#include "purge/ranks_program.h"

#include <time.h>

#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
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
// are not yet taken, for each directory it works on: what a rank that dies
// leaves unshown. Two batches, so that one is on its way while the next
// fills.
constexpr size_t kUndeliveredBytes = 2 * kBatchBytes;
// Directories a rank works on at once. Deletions in one directory follow
// one another (the kernel takes them one at a time), and a rank's file
// system answers each after a round trip: a rank with one directory at a
// time keeps few of its requests in flight.
constexpr size_t kTakenAtOnce = 3;

// The messenger of a rank, with nothing to do, looks again after this
// long: MPI's own blocking waits would spin on a processor that the
// rank's threads and the other ranks need. Each directory taken over has
// two batches of lines to send before it waits for its giver, and a rank
// works on several: a few milliseconds go by unnoticed (on the bed, 2 ms
// against 0.5 ms cost no time and saved a quarter of the ranks' processor
// time).
constexpr long kIdleWaitNs = 2000 * 1000;
// After every other rank said it has no work to give, a rank asks again
// only after this many rounds of its messenger (a few milliseconds): work
// to give comes as the others' walks enter subdirectories.
constexpr int kQuietRoundsAfterRefusals = 4;
// A rank that has no directory for a rank that asks for work, and lists a
// large directory, has its walks carve a batch of the names they list
// next, and looks for one for this many rounds of its messenger before it
// says no.
constexpr int kRoundsForABatch = 2;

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

// Lent work is known by its id on the rank that lent it: the high half
// names the lending (0: rank 0's pass, then one for each directory the
// rank takes over), the low half counts within it.
constexpr int kLendingIdShift = 32;

uint64_t FirstIdOfLending(uint64_t lending) { return (lending << kLendingIdShift) + 1; }

uint64_t LendingOfId(uint64_t id) { return id >> kLendingIdShift; }

// A subdirectory taken over from another rank (its giver), listed on
// threads of its own while the messenger sends its lines back. Its pass
// lends its own subdirectories on through `lending`.
struct Taken {
  int giver = 0;
  LentDirectory lent;
  uint64_t number = 0;  // of its lending (see FirstIdOfLending)
  std::shared_ptr<Lending> lending;
  ForwardedLines lines;
  LentOutcome outcome;
  std::atomic<bool> done{false};
  // Its pass ended with the error of a subdirectory lent on: the rank
  // where it arose names it.
  std::atomic<bool> error_came_back{false};
  bool in_flight = false;  // a batch of its lines is on its way
  std::thread worker;
};

// What a rank's messenger keeps track of.
struct Messenger {
  int ranks = 1;
  // What the directories taken over are listed with.
  std::string mask;
  PassSettings settings;
  // Lendings whose work other ranks may take, by number.
  std::map<uint64_t, Lending*> lendings;
  // Lines of work lent out, not yet taken: one batch for each at most.
  struct Batch {
    int from;
    RankMessage lines;
  };
  std::deque<Batch> batches;
  // Ranks that asked for work, not yet answered, with the rounds left.
  struct Ask {
    int from;
    int rounds;
  };
  std::vector<Ask> asks;
  std::list<Taken> taken;
  uint64_t next_number = 1;
  // Asking for work: whether an ask is on its way, the rank asked next,
  // and how many said no one after another.
  bool asking = false;
  int asked_rank = 0;
  int refusals = 0;
  // Rounds of the messenger left before it asks again, after every other
  // rank said no.
  int quiet_rounds = 0;
  bool ended = false;  // rank 0 said the pass is over
  // An error ended a pass somewhere: rank 0 is told (kStop), and tells
  // every rank, which then stops all its passes after the entries at hand.
  bool stop_came = false;  // a kStop came
  bool stopped = false;    // this rank's passes were stopped
  // Rank 0's own pass, which may take work over only while a thread of it
  // has nothing to do.
  Lending* own_pass = nullptr;
};

Lending* LendingOf(Messenger& messenger, uint64_t id) {
  auto found = messenger.lendings.find(LendingOfId(id));
  return found == messenger.lendings.end() ? nullptr : found->second;
}

// Answers the ranks that ask for work: a subdirectory of any pass of this
// rank that has one waiting, or a batch of a directory's names, or no once
// none came for a few rounds.
bool AnswerAsks(Messenger& messenger) {
  bool busy = false;
  for (auto ask = messenger.asks.begin(); ask != messenger.asks.end();) {
    RankMessage work;
    work.kind = RankMessageKind::kWork;
    bool lent = false;
    if (!messenger.ended && !messenger.stopped) {
      for (auto& [number, lending] : messenger.lendings) {
        lent = LendDirectory(*lending, work.directory);
        if (lent) break;
      }
    }
    bool may_come = false;
    if (!lent && --ask->rounds > 0) {
      for (auto& [number, lending] : messenger.lendings) {
        if (BatchesMayCome(*lending)) may_come = true;
      }
    }
    if (lent) {
      Send(ask->from, work);
    } else if (!may_come || messenger.ended || messenger.stopped) {
      Send(ask->from, RankMessageKind::kNoWork);
    } else {
      ++ask;
      continue;
    }
    ask = messenger.asks.erase(ask);
    busy = true;
  }
  return busy;
}

// Takes the lines that came for work this rank lent out into the passes'
// records, as far as they take them now, and tells their senders.
bool TakeBatches(Messenger& messenger) {
  bool busy = false;
  for (auto batch = messenger.batches.begin(); batch != messenger.batches.end();) {
    uint64_t id = batch->lines.directory.id;
    Lending* lending = LendingOf(messenger, id);
    if (lending != nullptr && !TakeLentLines(*lending, id, batch->lines.text)) {
      ++batch;
      continue;
    }
    Send(batch->from, RankMessageKind::kLinesTaken, id);
    batch = messenger.batches.erase(batch);
    busy = true;
  }
  return busy;
}

void StartTaken(Taken& taken, const Messenger& messenger) {
  taken.lines.most = kUndeliveredBytes;
  taken.worker = std::thread([&taken, &messenger] {
    const std::string& mask = messenger.mask;
    PassSettings own = messenger.settings;
    own.cutoff = taken.lent.cutoff;
    own.lending = taken.lending.get();
    try {
      PurgeLentDirectory(mask, own, taken.lent, taken.lines, taken.outcome);
    } catch (const std::exception& error) {
      taken.outcome.error = error.what();
      taken.outcome.stays = true;
    }
    // It goes back to rank 0, whose pass ends with it as with its own.
    if (!taken.outcome.error.empty() && !taken.error_came_back.load()) {
      WriteError("fegaus-mpi: Rang " + std::to_string(OwnRank()) + ": " + taken.outcome.error +
                 "\n");
    }
    taken.done.store(true);
  });
}

// Takes the subdirectory that `giver` lent this rank over.
void TakeOver(Messenger& messenger, int giver, const LentDirectory& lent) {
  messenger.taken.emplace_back();
  Taken& taken = messenger.taken.back();
  taken.giver = giver;
  taken.lent = lent;
  taken.number = messenger.next_number++;
  taken.lending = StartLending(FirstIdOfLending(taken.number), lent.path);
  // Asked for before the run was stopped: it ends at once.
  if (messenger.stopped) StopLendingPass(*taken.lending);
  // Its pass keeps a subdirectory ready for each other rank.
  CountAskingForWork(*taken.lending, messenger.ranks - 1);
  messenger.lendings[taken.number] = taken.lending.get();
  StartTaken(taken, messenger);
}

// Sends the next batch of lines of `taken` unless one is on its way.
// Returns true when it is done and all its lines were taken: its outcome
// may go to its giver then.
bool SendTakenLines(Taken& taken, bool& busy) {
  if (taken.in_flight) return false;
  bool finished = taken.done.load();
  RankMessage lines;
  lines.kind = RankMessageKind::kLines;
  lines.directory.id = taken.lent.id;
  lines.text = TakeForwardedLines(taken.lines, kBatchBytes);
  if (lines.text.empty()) return finished;
  Send(taken.giver, lines);
  taken.in_flight = true;
  busy = true;
  return false;
}

// Sends the lines of the directories taken over, and the outcome of each
// that is done.
bool SendTaken(Messenger& messenger) {
  bool busy = false;
  for (auto taken = messenger.taken.begin(); taken != messenger.taken.end();) {
    if (!SendTakenLines(*taken, busy)) {
      ++taken;
      continue;
    }
    taken->worker.join();
    RankMessage done;
    done.kind = RankMessageKind::kWorkDone;
    done.directory.id = taken->lent.id;
    done.done = taken->outcome;
    Send(taken->giver, done);
    messenger.lendings.erase(taken->number);
    taken = messenger.taken.erase(taken);
    busy = true;
  }
  return busy;
}

// Whether this rank has threads to spare for more work: it has none, or a
// thread of one of its passes has nothing to do.
bool WantsMoreWork(Messenger& messenger) {
  if (messenger.own_pass == nullptr && messenger.taken.empty()) return true;
  if (messenger.own_pass != nullptr && LendingPassIdle(*messenger.own_pass)) return true;
  for (Taken& taken : messenger.taken) {
    if (LendingPassIdle(*taken.lending)) return true;
  }
  return false;
}

// Asks the next rank for work while this one has threads to spare and
// room for more: the rank that gave the last, or else each in turn, rank 0
// first.
void AskForWork(Messenger& messenger) {
  if (messenger.ended || messenger.stopped || messenger.asking ||
      messenger.taken.size() >= kTakenAtOnce || messenger.ranks < 2) {
    return;
  }
  // Every other rank said no: the next round waits a little.
  if (messenger.quiet_rounds > 0) {
    --messenger.quiet_rounds;
    return;
  }
  if (!WantsMoreWork(messenger)) return;
  Send(messenger.asked_rank, RankMessageKind::kAskForWork);
  messenger.asking = true;
}

void NextRankToAsk(Messenger& messenger) {
  int own = OwnRank();
  do {
    messenger.asked_rank = (messenger.asked_rank + 1) % messenger.ranks;
  } while (messenger.asked_rank == own);
}

// Handles what came from other ranks, without waiting. Returns true when
// anything came.
bool HandleMessages(Messenger& messenger) {
  bool busy = false;
  RankMessage message;
  int from = 0;
  while (Receive(message, from)) {
    busy = true;
    switch (message.kind) {
      case RankMessageKind::kAskForWork:
        messenger.asks.push_back({from, kRoundsForABatch});
        break;
      case RankMessageKind::kNoWork:
        messenger.asking = false;
        if (++messenger.refusals >= messenger.ranks - 1) {
          messenger.refusals = 0;
          messenger.quiet_rounds = kQuietRoundsAfterRefusals;
        }
        NextRankToAsk(messenger);
        break;
      case RankMessageKind::kWork:
        messenger.asking = false;
        messenger.refusals = 0;
        TakeOver(messenger, from, message.directory);
        break;
      case RankMessageKind::kLines:
        messenger.batches.push_back({from, std::move(message)});
        break;
      case RankMessageKind::kLinesTaken:
        for (Taken& taken : messenger.taken) {
          if (taken.giver != from || taken.lent.id != message.directory.id) continue;
          taken.in_flight = false;
          ForwardedLinesDelivered(taken.lines);
        }
        break;
      case RankMessageKind::kWorkDone: {
        // Its last lines were taken before.
        Lending* lending = LendingOf(messenger, message.directory.id);
        if (lending == nullptr) break;
        if (!message.done.error.empty()) {
          for (Taken& taken : messenger.taken) {
            if (taken.lending.get() == lending) taken.error_came_back.store(true);
          }
        }
        EndLent(*lending, message.directory.id, message.done);
        break;
      }
      case RankMessageKind::kEnd:
        messenger.ended = true;
        break;
      case RankMessageKind::kStop:
        messenger.stop_came = true;
        break;
      default:
        break;
    }
  }
  return busy;
}

// Whether a pass of this rank ended with an error (or was stopped).
bool AnyPassFailed(Messenger& messenger) {
  for (auto& [number, lending] : messenger.lendings) {
    if (LendingPassFailed(*lending)) return true;
  }
  return false;
}

// An error ends the run on every rank, as it ends a pass on every thread:
// once a pass of this rank failed, or a kStop came, every pass of this rank
// stops after the entries at hand, and so does every one it takes over
// later. The rank where a pass failed tells rank 0, and rank 0 tells every
// other rank. The error itself comes back to rank 0 with the directories
// taken over, as it does without the stop.
void StopOnError(Messenger& messenger) {
  if (messenger.stopped || (!messenger.stop_came && !AnyPassFailed(messenger))) return;
  messenger.stopped = true;
  if (OwnRank() == 0) {
    for (int rank = 1; rank < messenger.ranks; ++rank) Send(rank, RankMessageKind::kStop);
  } else if (!messenger.stop_came) {
    Send(0, RankMessageKind::kStop);
  }
  for (auto& [number, lending] : messenger.lendings) StopLendingPass(*lending);
}

// Rank 0: runs the pass of `fegaus --once` on a thread of its own, and
// meanwhile lends subdirectories to the ranks that ask for work and takes
// their lines into the pass's record; while a thread of the pass has
// nothing to do, it takes work over from the others as they do. Returns the pass's exit code once
// every rank has ended.
int RunFirstRank(int argc, char** argv, const std::string& mask, const PassSettings& settings) {
  Messenger messenger;
  messenger.ranks = RankCount();
  messenger.mask = mask;
  messenger.settings = settings;
  messenger.asked_rank = 1;
  std::shared_ptr<Lending> lending = StartLending(FirstIdOfLending(0));
  messenger.lendings[0] = lending.get();
  messenger.own_pass = lending.get();
  // The pass keeps a subdirectory ready for each that the other ranks may
  // work on at once, not only for those asked for just now: a rank that
  // comes back for more finds one without waiting for rank 0's walk to come
  // to the next.
  CountAskingForWork(*lending, (messenger.ranks - 1) * static_cast<int>(kTakenAtOnce));
  std::vector<const char*> words = OnceWords(argc, argv);
  std::atomic<bool> pass_done{false};
  int code = 0;
  std::thread pass([&] {
    code = RunProgramBeforeEnd(static_cast<int>(words.size()) - 1, words.data(), lending.get());
    pass_done.store(true);
  });
  // Once the pass is done, so is every subdirectory lent from it, and
  // every one that this rank took over from the others.
  while (!pass_done.load() || !messenger.taken.empty()) {
    AskForWork(messenger);
    bool busy = HandleMessages(messenger);
    busy = AnswerAsks(messenger) || busy;
    busy = TakeBatches(messenger) || busy;
    busy = SendTaken(messenger) || busy;
    StopOnError(messenger);
    if (!busy) IdleWait();
  }
  pass.join();
  for (int rank = 1; rank < messenger.ranks; ++rank) Send(rank, RankMessageKind::kEnd);
  int ended = 1;
  RankMessage message;
  int from = 0;
  while (ended < messenger.ranks) {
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

// Every other rank: takes subdirectories over from the ranks that have
// work, several at a time, lists each on threads of its own (lending their
// subdirectories on in turn) while this thread sends their lines back, and
// ends when rank 0 says so. Returns the exit code of this rank.
int RunOtherRank(const std::string& mask, const PassSettings& settings) {
  CatchSignals();
  HoldSignalEnds(true);
  // Its lines go to other ranks, never to its standard output: nothing
  // there is waited for before its passes hand work to their threads.
  WriteFirstLineAtOnce(false);
  Messenger messenger;
  messenger.ranks = RankCount();
  messenger.mask = mask;
  messenger.settings = settings;
  for (;;) {
    AskForWork(messenger);
    bool busy = HandleMessages(messenger);
    busy = AnswerAsks(messenger) || busy;
    busy = TakeBatches(messenger) || busy;
    busy = SendTaken(messenger) || busy;
    StopOnError(messenger);
    // Rank 0 ends the run only once every subdirectory it lent is back,
    // and so every one lent on from those.
    if (messenger.ended && messenger.taken.empty()) break;
    if (!busy) IdleWait();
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
  if (first) return RunFirstRank(argc, argv, mask, PassSettingsOf(options));
  return RunOtherRank(mask, PassSettingsOf(options));
}
