#include "purge/ranks_program.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <optional>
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
#include "purge/jobs.h"
#include "purge/lines.h"
#include "purge/options.h"
#include "purge/program.h"
#include "purge/purge.h"
#include "purge/rank_messages.h"
#include "purge/settings.h"
#include "purge/work.h"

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
// time keeps few of its requests in flight. On the bed (4 ranks, tree of
// 20 000 entries, 4 rounds each, alternating), 2 took 5.25 s, 3 4.9 to
// 5.35 s, and 4 4.74 s, the most even of them.
constexpr size_t kTakenAtOnce = 4;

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

using Clock = std::chrono::steady_clock;
// Every rank tells rank 0, and rank 0 every rank, that it is still there
// this often...
constexpr auto kAliveEvery = std::chrono::milliseconds(50);
// ...and a rank from which nothing came for this long is taken for gone:
// its process died, or its machine. A messenger says so whenever it runs,
// but on a crowded machine it may not run for a while...
constexpr auto kSilenceOfTheGone = std::chrono::seconds(3);
// ...except once a signal ends the run: mpirun ends every rank so when one
// of them dies, and kills them a second later. By then the others' lines
// must be written, and so a rank unheard for this long since the signal is
// gone.
constexpr auto kSilenceAfterSignal = std::chrono::milliseconds(300);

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
  while (ReceiveFromRank(bytes, from)) {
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
  bool in_flight = false;      // a batch of its lines is on its way...
  std::string in_flight_text;  // ...with these lines
  // Its giver is gone: its lines can go nowhere, and its pass was stopped.
  bool orphaned = false;
  std::thread worker;
};

// Work lent to another rank and not yet done.
struct LentOut {
  int rank = 0;
  std::string shown;  // its directory, as its lines show it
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
  bool ended = false;      // rank 0 said the pass is over
  bool may_leave = false;  // rank 0 wrote its record
  // An error ended a pass somewhere: rank 0 is told (kStop), and tells
  // every rank, which then stops all its passes after the entries at hand.
  bool stop_came = false;  // a kStop came
  bool stopped = false;    // this rank's passes were stopped
  // Rank 0's own pass, which may take work over only while a thread of it
  // has nothing to do.
  Lending* own_pass = nullptr;
  // Work lent to the other ranks, by id.
  std::map<uint64_t, LentOut> lent_out;
  // Whether each rank is there: when something last came from it, and
  // whether it was taken for gone, or ended. When this rank last said it
  // is there, and when it first saw a signal that ends the run.
  std::vector<Clock::time_point> heard;
  std::vector<bool> lost;
  std::vector<bool> ended_ranks;
  Clock::time_point said;
  std::optional<Clock::time_point> signal_seen;
  // What this rank has to say of work lost with a rank that is gone: rank
  // 0 writes it, and what the others send it, on its standard error.
  std::string lost_report;
};

void StartMessenger(Messenger& messenger, const std::string& mask, const PassSettings& settings) {
  messenger.ranks = RankCount();
  messenger.mask = mask;
  messenger.settings = settings;
  size_t ranks = static_cast<size_t>(messenger.ranks);
  messenger.heard.assign(ranks, Clock::now());
  messenger.lost.assign(ranks, false);
  messenger.ended_ranks.assign(ranks, false);
}

bool AnyRankLost(const Messenger& messenger) {
  return std::find(messenger.lost.begin(), messenger.lost.end(), true) != messenger.lost.end();
}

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
      messenger.lent_out[work.directory.id] = {ask->from, work.directory.shown};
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
  taken.in_flight_text = std::move(lines.text);
  busy = true;
  return false;
}

// Sends the lines of the directories taken over, and the outcome of each
// that is done.
bool SendTaken(Messenger& messenger) {
  bool busy = false;
  for (auto taken = messenger.taken.begin(); taken != messenger.taken.end();) {
    if (taken->orphaned) {
      if (!taken->done.load()) {
        ++taken;
        continue;
      }
      // What its giver may not have taken into its record is shown here.
      taken->worker.join();
      std::string unsent =
          taken->in_flight_text + TakeForwardedLines(taken->lines, static_cast<size_t>(-1));
      if (!unsent.empty()) {
        messenger.lost_report += "fegaus-mpi: Rang " + std::to_string(OwnRank()) +
                                 ": diese Zeilen gingen an Rang " + std::to_string(taken->giver) +
                                 " und werden womöglich sonst nicht angezeigt:\n" + unsent;
      }
      messenger.lendings.erase(taken->number);
      taken = messenger.taken.erase(taken);
      busy = true;
      continue;
    }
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
  for (int tried = 0; tried < messenger.ranks; ++tried) {
    messenger.asked_rank = (messenger.asked_rank + 1) % messenger.ranks;
    if (messenger.asked_rank != own && !messenger.lost[static_cast<size_t>(messenger.asked_rank)]) {
      return;
    }
  }
}

// The most deletions in the directory `shown` (and below it) lent to a rank
// that died whose lines may have died with it: what a pass there holds of
// its lines that its rank has not yet delivered, at the shortest line, and
// the entries at hand on each of its threads (as many as this machine
// would run).
uint64_t MostUnshownDeletions(const PassSettings& settings, const std::string& shown) {
  uint64_t bytes = HeldBytesOfLentPass() + kUndeliveredBytes;
  uint64_t threads = settings.jobs == 0 || settings.jobs == kJobsAuto
                         ? std::max(kThreadsForSlowFileSystems, OnlineProcessors())
                         : settings.jobs;
  return bytes / ShortestDeletionLine(shown) + threads;
}

// `rank` is gone: every pass of this rank stops, as on an error. What was
// lent to it ends as failed (its directory stays), and each says how many
// of its deletions may not be shown. A pass of work taken from it stops,
// its lines going nowhere: they are shown apart. Rank 0 tells the others.
void LoseRank(Messenger& messenger, int rank) {
  size_t lost = static_cast<size_t>(rank);
  if (rank < 0 || rank >= messenger.ranks || rank == OwnRank() || messenger.lost[lost]) return;
  messenger.lost[lost] = true;
  GiveUpRank(rank);
  messenger.stop_came = true;
  std::string gone = "Rang " + std::to_string(rank) + " ist ausgefallen";
  if (rank == 0) {
    messenger.lost_report +=
        "fegaus-mpi: " + gone + "; Rang " + std::to_string(OwnRank()) + " hört auf\n";
  } else if (OwnRank() == 0) {
    messenger.lost_report += "fegaus-mpi: " + gone + "; alle Ränge hören auf\n";
    for (int other = 1; other < messenger.ranks; ++other) {
      if (!messenger.lost[static_cast<size_t>(other)]) {
        Send(other, RankMessageKind::kRankLost, static_cast<uint64_t>(rank));
      }
    }
  }
  std::erase_if(messenger.asks, [rank](const Messenger::Ask& ask) { return ask.from == rank; });
  std::erase_if(messenger.batches,
                [rank](const Messenger::Batch& batch) { return batch.from == rank; });
  if (messenger.asked_rank == rank) {
    messenger.asking = false;
    NextRankToAsk(messenger);
  }
  for (auto out = messenger.lent_out.begin(); out != messenger.lent_out.end();) {
    if (out->second.rank != rank) {
      ++out;
      continue;
    }
    messenger.lost_report +=
        "fegaus-mpi: " + gone + ": bis zu " +
        std::to_string(MostUnshownDeletions(messenger.settings, out->second.shown)) +
        " Löschungen in " + out->second.shown + " werden womöglich nicht angezeigt\n";
    if (Lending* lending = LendingOf(messenger, out->first)) {
      LentOutcome failed;
      failed.reopened = true;
      failed.stays = true;
      failed.error = gone;
      EndLent(*lending, out->first, failed);
    }
    out = messenger.lent_out.erase(out);
  }
  for (Taken& taken : messenger.taken) {
    if (taken.giver != rank) continue;
    taken.orphaned = true;
    StopLendingPass(*taken.lending);
    ForwardNoFurther(taken.lines);
  }
}

// Says every so often that this rank is there (to rank 0; rank 0 to every
// rank), and takes a rank for gone that was silent too long (rank 0 any;
// the others rank 0 alone, the rest they hear of from rank 0).
void WatchRanks(Messenger& messenger) {
  Clock::time_point now = Clock::now();
  int own = OwnRank();
  if (!messenger.signal_seen && NotedEndSignal() != 0) messenger.signal_seen = now;
  bool say = now - messenger.said >= kAliveEvery;
  if (say) messenger.said = now;
  for (int rank = 0; rank < messenger.ranks; ++rank) {
    size_t index = static_cast<size_t>(rank);
    if (rank == own || (own != 0 && rank != 0) || messenger.lost[index]) continue;
    if (say) Send(rank, RankMessageKind::kAlive);
    // A rank that ended only waits for kLeave.
    if (messenger.ended_ranks[index]) continue;
    Clock::time_point heard = messenger.heard[index];
    bool silent = now - heard > kSilenceOfTheGone;
    if (messenger.signal_seen) {
      silent = silent || now - std::max(heard, *messenger.signal_seen) > kSilenceAfterSignal;
    }
    if (silent) LoseRank(messenger, rank);
  }
}

// Handles what came from other ranks, without waiting. Returns true when
// anything came.
bool HandleMessages(Messenger& messenger) {
  bool busy = false;
  RankMessage message;
  int from = 0;
  while (Receive(message, from)) {
    busy = true;
    size_t sender = static_cast<size_t>(from);
    if (from < 0 || from >= messenger.ranks || messenger.lost[sender]) continue;
    messenger.heard[sender] = Clock::now();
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
          taken.in_flight_text.clear();
          ForwardedLinesDelivered(taken.lines);
        }
        break;
      case RankMessageKind::kWorkDone: {
        // Its last lines were taken before.
        messenger.lent_out.erase(message.directory.id);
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
      case RankMessageKind::kLeave:
        messenger.may_leave = true;
        break;
      case RankMessageKind::kEnded:
        messenger.ended_ranks[sender] = true;
        messenger.lost_report += message.text;
        break;
      case RankMessageKind::kRankLost:
        if (message.directory.id < static_cast<uint64_t>(messenger.ranks)) {
          LoseRank(messenger, static_cast<int>(message.directory.id));
        }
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
  StartMessenger(messenger, mask, settings);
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
    WatchRanks(messenger);
    if (!busy) IdleWait();
  }
  pass.join();
  for (int rank = 1; rank < messenger.ranks; ++rank) Send(rank, RankMessageKind::kEnd);
  auto ended = [&messenger] {
    for (int rank = 1; rank < messenger.ranks; ++rank) {
      size_t index = static_cast<size_t>(rank);
      if (!messenger.ended_ranks[index] && !messenger.lost[index]) return false;
    }
    return true;
  };
  while (!ended()) {
    bool busy = HandleMessages(messenger);
    WatchRanks(messenger);
    if (!busy) IdleWait();
  }
  if (AnyRankLost(messenger)) {
    WriteError(messenger.lost_report);
    if (code == 0) code = kExitError;
  }
  // The others leave only now: a launcher may end the whole run once a rank
  // has left, and after a rank was gone the run cannot end together (see
  // EndRanks).
  FlushOutput();
  for (int rank = 1; rank < messenger.ranks; ++rank) Send(rank, RankMessageKind::kLeave);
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
  StartMessenger(messenger, mask, settings);
  for (;;) {
    AskForWork(messenger);
    bool busy = HandleMessages(messenger);
    busy = AnswerAsks(messenger) || busy;
    busy = TakeBatches(messenger) || busy;
    busy = SendTaken(messenger) || busy;
    StopOnError(messenger);
    WatchRanks(messenger);
    // Rank 0 ends the run only once every subdirectory it lent is back,
    // and so every one lent on from those. Without rank 0, the run ends
    // once the work taken is done (that taken from rank 0 stopped).
    if ((messenger.ended || messenger.lost[0]) && messenger.taken.empty()) break;
    if (!busy) IdleWait();
  }
  int code = 0;
  if (!messenger.lost[0]) {
    RankMessage ended;
    ended.kind = RankMessageKind::kEnded;
    ended.text = messenger.lost_report;
    Send(0, ended);
    // Rank 0 says when its record is written.
    while (!messenger.may_leave && !messenger.lost[0]) {
      bool busy = HandleMessages(messenger);
      WatchRanks(messenger);
      if (!busy) IdleWait();
    }
  } else {
    WriteError(messenger.lost_report);
    code = kExitError;
  }
  EndRanks();
  int signal_number = NotedEndSignal();
  if (signal_number != 0) EndAsIfUncaught(signal_number);
  // Rank 0 says how the pass went: it has every rank's counts.
  return code;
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
