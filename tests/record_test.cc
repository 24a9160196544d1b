#include "purge/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace {

// One step of an interleaving: what one producer does, and what comes out
// of the console right after it.
struct Step {
  int producer;
  char action;  // 'p' records `text` and a line end, 'h' hands over,
                // 'o' opens a piece for producer `opened`, 'c' closes
  const char* text;
  int opened;
  bool must_wait;  // what HandOverRecorded answers
  const char* out;
};

struct Interleaving {
  const char* name;
  size_t limit;
  std::vector<Step> steps;
};

const Interleaving kInterleavings[] = {
    {"one producer writes through",
     1024,
     {{0, 'p', "a", 0, false, ""},
      {0, 'h', "", 0, false, "a\n"},
      {0, 'p', "b", 0, false, ""},
      {0, 'c', "", 0, false, "b\n"}}},
    {"lines of an opened piece come between the opener's",
     1024,
     {{0, 'p', "a", 0, false, ""},
      {0, 'o', "", 1, false, "a\n"},
      {0, 'p', "z", 0, false, ""},
      {0, 'h', "", 0, false, ""},
      {1, 'p', "x", 0, false, ""},
      {1, 'o', "", 2, false, "x\n"},
      {1, 'p', "w", 0, false, ""},
      {1, 'h', "", 0, false, ""},
      {2, 'p', "y", 0, false, ""},
      {2, 'h', "", 0, false, "y\n"},
      {2, 'c', "", 0, false, ""},
      {1, 'p', "v", 0, false, ""},
      {1, 'h', "", 0, false, "w\nv\n"},
      {1, 'c', "", 0, false, ""},
      {0, 'c', "", 0, false, "z\n"}}},
    {"pieces opened one after another keep their order",
     1024,
     {{0, 'o', "", 1, false, ""},
      {0, 'o', "", 2, false, ""},
      {0, 'p', "c", 0, false, ""},
      {2, 'p', "b", 0, false, ""},
      {1, 'p', "a", 0, false, ""},
      {0, 'c', "", 0, false, ""},
      {2, 'c', "", 0, false, ""},
      {1, 'c', "", 0, false, "a\nb\nc\n"}}},
    {"the producer at the head writes through over the limit",
     8,
     {{0, 'o', "", 1, false, ""},
      {0, 'p', "0123456789", 0, false, ""},
      {0, 'h', "", 0, true, ""},
      {1, 'p', "x", 0, false, ""},
      {1, 'h', "", 0, false, "x\n"},
      {1, 'p', "0123456789", 0, false, ""},
      {1, 'h', "", 0, false, "0123456789\n"},
      {1, 'c', "", 0, false, ""},
      {0, 'p', "y", 0, false, ""},
      {0, 'h', "", 0, false, "0123456789\ny\n"},
      {0, 'c', "", 0, false, ""}}},
    {"below the limit nobody waits",
     64,
     {{0, 'o', "", 1, false, ""},
      {0, 'p', "0123456789", 0, false, ""},
      {0, 'h', "", 0, false, ""},
      {0, 'p', "0123456789", 0, false, ""},
      {0, 'h', "", 0, false, ""},
      {0, 'c', "", 0, false, ""},
      {1, 'c', "", 0, false, "0123456789\n0123456789\n"}}},
};

TEST(OrderedRecordTest, InterleavingsComeOutInOrder) {
  for (const Interleaving& interleaving : kInterleavings) {
    SCOPED_TRACE(interleaving.name);
    CaptureConsoleOutput(false, 80, 25, false);
    OrderedRecord record;
    std::vector<RecordPiece*> pieces(4, nullptr);
    pieces[0] = StartRecord(record, interleaving.limit);
    for (size_t i = 0; i < interleaving.steps.size(); ++i) {
      const Step& step = interleaving.steps[i];
      SCOPED_TRACE(i);
      RecordPiece*& piece = pieces[static_cast<size_t>(step.producer)];
      switch (step.action) {
        case 'p':
          RecordText(piece, step.text);
          RecordLineEnd(piece);
          break;
        case 'h': {
          bool at_head = record.head.get() == piece;
          EXPECT_EQ(HandOverRecorded(record, piece), step.must_wait);
          // A producer behind the head goes on only while the bound holds.
          if (!at_head && !step.must_wait) {
            EXPECT_LE(RecordHeldBytes(record), interleaving.limit);
          }
          break;
        }
        case 'o':
          pieces[static_cast<size_t>(step.opened)] = OpenPieceAfter(record, piece);
          break;
        case 'c':
          ClosePiece(record, piece);
          piece = nullptr;
          break;
      }
      EXPECT_EQ(TakeCapturedOutput(), step.out);
    }
    EXPECT_EQ(RecordHeldBytes(record), 0u);
    EXPECT_EQ(record.head, nullptr);
  }
}

// Records a warning "later" in `first`, held, and a coloured "sooner" in a
// piece opened before it, which is closed.
void RecordLaterAndSooner(OrderedRecord& record, RecordPiece*& first) {
  RecordPiece* opened = OpenPieceAfter(record, first);
  RecordLinePriority(first, kLineWarning);
  RecordText(first, "later");
  RecordLineEnd(first);
  HandOverRecorded(record, first);
  RecordColor(opened, 12);
  RecordText(opened, "sooner");
  RecordLineEnd(opened);
  ClosePiece(record, opened);
}

// Colours and line priorities come out as recorded, also from pieces held.
TEST(OrderedRecordTest, ColoursAndPrioritiesComeOutAsRecorded) {
  CaptureConsoleOutput(false, 80, 25, false, true);
  OrderedRecord record;
  RecordPiece* first = StartRecord(record, 1024);
  RecordLaterAndSooner(record, first);
  ClosePiece(record, first);
  EXPECT_EQ(TakeCapturedOutput(), "<6>sooner\n<4>later\n");
}

// A record whose lines are sent elsewhere sends them in order, as plain
// lines, and writes nothing to the console; what is sent is taken in
// batches of whole lines, and counts as not delivered until it is.
TEST(OrderedRecordTest, AnOutletGetsThePlainLinesInOrder) {
  CaptureConsoleOutput(false, 80, 25, false, true);
  ForwardedLines outlet;
  outlet.most = 16;
  OrderedRecord record;
  RecordPiece* first = StartRecord(record, 1024, &outlet);
  RecordLaterAndSooner(record, first);
  EXPECT_FALSE(ForwardedLinesFull(outlet));
  // Written beyond the bound all the same: whoever writes holds the
  // record's mutex, and the one who delivers may need it.
  RecordText(first, "last one");
  RecordLineEnd(first);
  ClosePiece(record, first);
  EXPECT_TRUE(ForwardedLinesFull(outlet));
  EXPECT_EQ(TakeForwardedLines(outlet, 10), "sooner\n");
  EXPECT_EQ(TakeForwardedLines(outlet, 10), "later\n");
  EXPECT_TRUE(ForwardedLinesFull(outlet));
  std::atomic<bool> waited{false};
  std::thread producer([&] {
    WaitForForwardedLines(outlet);
    waited = true;
  });
  ForwardedLinesDelivered(outlet);
  producer.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(TakeForwardedLines(outlet, 10), "last one\n");
  EXPECT_EQ(TakeCapturedOutput(), "");
}

// Pieces opened anywhere, in any order, sit in the chain in the order of
// their places.
TEST(OrderedRecordTest, PlacesFollowTheChain) {
  CaptureConsoleOutput(false, 80, 25, false);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    OrderedRecord record;
    std::vector<RecordPiece*> open = {StartRecord(record, 1 << 20)};
    for (int i = 0; i < 200; ++i) {
      size_t at = std::uniform_int_distribution<size_t>(0, open.size() - 1)(random);
      open.push_back(OpenPieceAfter(record, open[at]));
    }
    std::vector<RecordPlace> places;
    for (const RecordPiece* piece = record.head.get(); piece != nullptr;
         piece = piece->next.get()) {
      places.push_back(piece->place);
    }
    for (size_t i = 1; i < places.size(); ++i) {
      EXPECT_TRUE(ComesBefore(places[i - 1], places[i])) << i;
    }
    for (RecordPiece* piece : open) ClosePiece(record, piece);
    EXPECT_EQ(record.head, nullptr);
    TakeCapturedOutput();
  }
}

// A producer over the limit waits until the producer at the head has
// written, or until it is woken for other work.
TEST(OrderedRecordTest, AWaitingProducerGoesOnOnceTheHeadMoves) {
  CaptureConsoleOutput(false, 80, 25, false);
  OrderedRecord record;
  RecordPiece* first = StartRecord(record, 4);
  RecordPiece* opened = OpenPieceAfter(record, first);
  RecordText(first, "held line");
  RecordLineEnd(first);
  ASSERT_TRUE(HandOverRecorded(record, first));
  std::atomic<bool> went_on{false};
  std::thread waiter([&] {
    WaitForRecord(record, first, RecordWakes(record));
    went_on = true;
  });
  ClosePiece(record, opened);
  waiter.join();
  EXPECT_TRUE(went_on);
  EXPECT_EQ(record.head.get(), first);

  RecordPiece* second = OpenPieceAfter(record, first);
  RecordText(first, "more held");
  RecordLineEnd(first);
  ASSERT_TRUE(HandOverRecorded(record, first));
  uint64_t seen = RecordWakes(record);
  std::thread woken([&] { WaitForRecord(record, first, seen); });
  WakeRecordWaiters(record);
  woken.join();

  // New work before a waiting producer's piece wakes it too.
  seen = RecordWakes(record);
  std::atomic<bool> registered{false};
  std::thread after([&] {
    registered = true;
    WaitForRecord(record, first, seen);
  });
  while (!registered) std::this_thread::yield();
  WakeRecordWaiterAfter(record, second->place);
  after.join();
  ClosePiece(record, second);
  ClosePiece(record, first);
  EXPECT_EQ(TakeCapturedOutput(), "held line\nmore held\n");
}

}  // namespace
