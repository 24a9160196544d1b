// The ordered record: lines that several producers write at once come out
// in the order in which one producer, writing them all, would have written
// them.
//
// A record is a chain of pieces. One producer at a time writes into a
// piece. A producer may open a new piece right after its own, for work it
// gives to another producer whose lines belong between its lines so far and
// those it writes next; it then goes on in a piece of its own after the one
// opened. What a producer hands over is written to the console at once when
// every piece before its own is complete, and held otherwise. The producer
// of the piece at the head of the chain always writes through; the others
// are told to wait while the record holds more than its limit, so that what
// is held stays bounded and the record always moves on.
//
// Pieces hold text, colour changes, line priorities and line ends for the
// console; the record knows nothing of what its lines say. Where a
// producer has no piece (nullptr: a pass on one thread), what it records
// goes to the console at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "purge/forwarded_lines.h"

// A piece's place in the order of the record: places compare
// lexicographically, a piece opened after another comes after it and after
// everything opened from it so far, and before what came after it.
using RecordPlace = std::vector<uint64_t>;

// A run of lines between the pieces before and after it. Its producer
// alone writes `text`; the rest belongs to the record and is touched under
// its mutex.
struct RecordPiece {
  std::string text;               // recorded, not yet handed over
  std::vector<std::string> held;  // handed over, waiting for the pieces before it
  RecordPlace place;
  // The length of the place's prefix that the pieces of one producer share
  // (the producer goes on in pieces that differ in the last number only).
  size_t run = 0;
  bool closed = false;
  std::unique_ptr<RecordPiece> next;
};

// A producer in WaitForRecord. Each has a condition of its own, so that
// the record wakes the one whose piece came to the head, or one that may
// take up new work, rather than all of them: hundreds of producers woken
// for each of these would take turns at the mutex only to wait again.
struct RecordWaiter {
  const RecordPiece* piece = nullptr;
  std::condition_variable woken;
  RecordWaiter* next = nullptr;
};

struct OrderedRecord {
  std::mutex mutex;
  // Where the record's lines go instead of the console, as plain lines
  // (nullptr: the console).
  ForwardedLines* outlet = nullptr;
  RecordWaiter* waiters = nullptr;  // those in WaitForRecord, each on its own stack
  std::unique_ptr<RecordPiece> head;
  size_t held_bytes = 0;  // in the pieces' held blocks
  size_t limit = 0;
  uint64_t wakes = 0;

  OrderedRecord() = default;
  OrderedRecord(const OrderedRecord&) = delete;
  OrderedRecord& operator=(const OrderedRecord&) = delete;
  // Releases the chain piece by piece, however long it is.
  ~OrderedRecord();
};

// Starts `record` with one piece, at the head, and returns it. The record
// holds about `limit` bytes at most, counted with those in the console's
// output buffer, and no more than a pipe that is standard output can take
// at once (see OutputRoom). With `outlet`, its lines go there instead of
// the console, without waiting, and the record holds `limit` bytes at most
// beside what waits there (its producers wait for the outlet themselves).
// Throws std::bad_alloc.
RecordPiece* StartRecord(OrderedRecord& record, size_t limit, ForwardedLines* outlet = nullptr);

// Opens a new piece right after `at`, the caller's own, and returns it; the
// caller's piece so far is closed, and `at` names the caller's new piece
// after the one opened. Throws std::bad_alloc with nothing changed.
RecordPiece* OpenPieceAfter(OrderedRecord& record, RecordPiece*& at);

// True when `piece` comes before `later` in the record.
bool ComesBefore(const RecordPlace& piece, const RecordPlace& later);

// What a producer records, in its piece (without the record's mutex) or
// straight to the console where it has none. A line priority is taken only
// before a line's first character (see SetLinePriority).
void RecordText(RecordPiece* piece, std::string_view text);
void RecordColor(RecordPiece* piece, int color);
void RecordLinePriority(RecordPiece* piece, int priority);
void RecordLineEnd(RecordPiece* piece);

// Makes room for `bytes` more in `piece`, so that recording them asks for
// no memory. Throws std::bad_alloc, with nothing changed, where there is
// none.
void ReserveRecord(RecordPiece* piece, size_t bytes);

// Hands over what `piece` recorded: written now, with the pieces after it
// that are complete, when it is at the head; held otherwise (where no
// memory is left to hold it apart, it waits in the piece all the same).
// The producer at the head waits, once it has written, until a pipe that
// is standard output has room for what is held after it. Returns true when
// the producer should not go on yet: its piece is not at the head and more
// than the limit waits for the output.
bool HandOverRecorded(OrderedRecord& record, RecordPiece* piece);

// Whether `bytes` more recorded in `piece` may be handed over now without
// its producer waiting (see HandOverRecorded): the piece is at the head, or
// the record holds them within its limit.
bool RecordTakes(OrderedRecord& record, const RecordPiece* piece, size_t bytes);

// Closes `piece`: no more is recorded in it. What it holds is written as
// soon as every piece before it is complete.
void ClosePiece(OrderedRecord& record, RecordPiece* piece);

// A count of the wakes so far (see WakeRecordWaiters): read it before
// looking for other work, and hand it to WaitForRecord, so that a wake in
// between is not missed.
uint64_t RecordWakes(OrderedRecord& record);

// Waits until `piece` is at the head, the record holds no more than its
// limit, or a wake came after `seen`.
void WaitForRecord(OrderedRecord& record, const RecordPiece* piece, uint64_t seen);

// Wakes every producer in WaitForRecord (new work it may do meanwhile).
void WakeRecordWaiters(OrderedRecord& record);

// Wakes one producer in WaitForRecord whose piece comes after `place`, the
// place of new work that it may take up meanwhile; a producer about to wait
// goes on all the same, as after WakeRecordWaiters.
void WakeRecordWaiterAfter(OrderedRecord& record, const RecordPlace& place);

// The bytes held in the record, waiting for pieces before them.
size_t RecordHeldBytes(OrderedRecord& record);

// Memory has run out for good: writes what the output's buffer holds, and
// ends the process with the lines held in the record counted as not
// written (see EndWithoutMemory). No producer writes meanwhile.
[[noreturn]] void EndRecordWithoutMemory(OrderedRecord& record);
