#include "purge/record.h"

#include <algorithm>
#include <new>

#include "platform/console.h"
#include "platform/output.h"
#include "platform/terminal.h"

namespace {

// Held lines are kept in blocks of about this size.
constexpr size_t kHeldBlockBytes = 16 * 1024;

// In a piece, a line end, a change of colour (followed by the colour) and
// the priority of the line (followed by it) are these bytes; no shown text
// holds them (see DisplayText).
constexpr char kRecordedLineEnd = '\n';
constexpr char kRecordedColor = '\x01';
constexpr char kRecordedPriority = '\x02';

// Sends what a piece recorded to `outlet` as plain lines: its line ends,
// without its colours and priorities.
void ForwardRecorded(ForwardedLines& outlet, std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t pos = 0; pos < text.size(); ++pos) {
    if (text[pos] == kRecordedColor || text[pos] == kRecordedPriority) {
      ++pos;
    } else {
      plain += text[pos];
    }
  }
  if (!plain.empty()) ForwardLines(outlet, plain);
}

void WriteRecorded(const OrderedRecord& record, std::string_view text) {
  if (record.outlet != nullptr) {
    ForwardRecorded(*record.outlet, text);
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t mark = pos;
    while (mark < text.size() && text[mark] != kRecordedLineEnd && text[mark] != kRecordedColor &&
           text[mark] != kRecordedPriority) {
      ++mark;
    }
    if (mark > pos) WriteStr(text.substr(pos, mark - pos));
    if (mark == text.size()) break;
    if (text[mark] == kRecordedLineEnd) {
      WriteLF();
      pos = mark + 1;
    } else if (text[mark] == kRecordedColor) {
      SetTextColor(static_cast<unsigned char>(text[mark + 1]));
      pos = mark + 2;
    } else {
      SetLinePriority(static_cast<unsigned char>(text[mark + 1]));
      pos = mark + 2;
    }
  }
}

// Moves what `piece` recorded to its held blocks, so that its producer's
// buffer is used again. The mutex is held. Where no memory is left for a
// block, the text stays where it is: it is written from there all the same.
void HoldRecorded(OrderedRecord& record, RecordPiece* piece) {
  if (piece->text.empty()) return;
  try {
    if (!piece->held.empty() && piece->held.back().size() < kHeldBlockBytes) {
      piece->held.back().append(piece->text);
    } else {
      piece->held.emplace_back(piece->text);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  record.held_bytes += piece->text.size();
  piece->text.clear();
}

// Writes what `piece` holds and recorded. The mutex is held.
void WritePiece(OrderedRecord& record, RecordPiece* piece) {
  for (const std::string& block : piece->held) {
    WriteRecorded(record, block);
    record.held_bytes -= block.size();
  }
  piece->held.clear();
  WriteRecorded(record, piece->text);
  piece->text.clear();
}

// Whether `bytes` may wait for the output, in its buffer and in the
// record: no more than the limit, and no more than a pipe can take at once,
// so that a reader that stops reading finds every line but those at hand
// in the pipe. The mutex is held.
bool MayWait(const OrderedRecord& record, size_t bytes) {
  return bytes <= record.limit && (record.outlet != nullptr || OutputHasRoomFor(bytes));
}

// What the console's output buffer holds of the record's lines.
size_t Buffered(const OrderedRecord& record) {
  return record.outlet != nullptr ? 0 : BufferedOutputBytes();
}

bool OverLimit(const OrderedRecord& record) {
  return !MayWait(record, record.held_bytes + Buffered(record));
}

// Whether as much again as waits now may wait: producers that wait are
// woken only then, so that each, once woken, records more than a line
// before the limit holds it up again (a pipe leaves little room, and a
// producer woken for every line the head writes takes turns with it
// instead of working beside it). The mutex is held.
bool WellUnderLimit(const OrderedRecord& record) {
  return MayWait(record, 2 * (record.held_bytes + Buffered(record)));
}

// Wakes every producer that waits. The mutex is held.
void WakeAll(OrderedRecord& record) {
  for (RecordWaiter* waiter = record.waiters; waiter != nullptr; waiter = waiter->next) {
    waiter->woken.notify_one();
  }
}

// Wakes the producers that may go on: all of them once the record holds
// well under its limit, or else the one whose piece is at the head. The
// mutex is held.
void WakeThoseThatMayGoOn(OrderedRecord& record) {
  if (WellUnderLimit(record)) {
    WakeAll(record);
    return;
  }
  for (RecordWaiter* waiter = record.waiters; waiter != nullptr; waiter = waiter->next) {
    if (waiter->piece == record.head.get()) waiter->woken.notify_one();
  }
}

// Writes the output's buffer when it and the record hold more than may
// wait. The mutex is held.
void FlushBeyondLimit(const OrderedRecord& record) {
  size_t buffered = Buffered(record);
  if (buffered > 0 && !MayWait(record, buffered + record.held_bytes)) FlushOutput();
}

// Writes every piece from the head on that is closed. The mutex is held.
void WriteClosedPieces(OrderedRecord& record) {
  bool written = false;
  while (record.head != nullptr && record.head->closed) {
    WritePiece(record, record.head.get());
    std::unique_ptr<RecordPiece> next = std::move(record.head->next);
    record.head = std::move(next);
    written = true;
  }
  if (written) {
    FlushBeyondLimit(record);
    WakeThoseThatMayGoOn(record);
  }
}

}  // namespace

OrderedRecord::~OrderedRecord() {
  while (head != nullptr) {
    std::unique_ptr<RecordPiece> next = std::move(head->next);
    head = std::move(next);
  }
}

RecordPiece* StartRecord(OrderedRecord& record, size_t limit, ForwardedLines* outlet) {
  auto first = std::make_unique<RecordPiece>();
  first->place = {0};
  first->run = 1;
  std::lock_guard<std::mutex> lock(record.mutex);
  record.limit = limit;
  record.outlet = outlet;
  record.held_bytes = 0;
  record.head = std::move(first);
  return record.head.get();
}

RecordPiece* OpenPieceAfter(OrderedRecord& record, RecordPiece*& at) {
  // What is allocated comes first, so that memory that runs out changes
  // nothing.
  auto opened = std::make_unique<RecordPiece>();
  auto after = std::make_unique<RecordPiece>();
  // A producer's pieces share the prefix of its first; the pieces opened
  // from them and what is opened from those sort between them.
  uint64_t index = at->place.size() == at->run ? 1 : at->place.back() + 1;
  opened->place.reserve(at->run + 1);
  opened->place.assign(at->place.begin(), at->place.begin() + static_cast<std::ptrdiff_t>(at->run));
  after->place = opened->place;
  opened->place.push_back(index);
  opened->run = opened->place.size();
  after->place.push_back(index + 1);
  after->run = at->run;
  RecordPiece* opened_piece = opened.get();
  RecordPiece* after_piece = after.get();
  std::lock_guard<std::mutex> lock(record.mutex);
  after->next = std::move(at->next);
  opened->next = std::move(after);
  at->next = std::move(opened);
  at->closed = true;
  HoldRecorded(record, at);
  WriteClosedPieces(record);
  at = after_piece;
  return opened_piece;
}

bool ComesBefore(const RecordPlace& piece, const RecordPlace& later) { return piece < later; }

void RecordText(RecordPiece* piece, std::string_view text) {
  if (piece == nullptr) {
    WriteStr(text);
  } else {
    piece->text.append(text);
  }
}

void RecordColor(RecordPiece* piece, int color) {
  if (piece == nullptr) {
    SetTextColor(color);
  } else {
    piece->text += kRecordedColor;
    piece->text += static_cast<char>(color);
  }
}

void RecordLinePriority(RecordPiece* piece, int priority) {
  if (piece == nullptr) {
    SetLinePriority(priority);
  } else {
    piece->text += kRecordedPriority;
    piece->text += static_cast<char>(priority);
  }
}

void RecordLineEnd(RecordPiece* piece) {
  if (piece == nullptr) {
    WriteLF();
  } else {
    piece->text += kRecordedLineEnd;
  }
}

void ReserveRecord(RecordPiece* piece, size_t bytes) {
  if (piece != nullptr) piece->text.reserve(piece->text.size() + bytes);
}

bool HandOverRecorded(OrderedRecord& record, RecordPiece* piece) {
  std::lock_guard<std::mutex> lock(record.mutex);
  if (record.head.get() == piece) {
    WritePiece(record, piece);
    FlushBeyondLimit(record);
    // The producers that wait are woken once the record holds well under
    // its limit, not on every line the head writes.
    if (WellUnderLimit(record)) WakeAll(record);
    // The lines held come after this producer's: before it goes on, a pipe
    // must have room for them, so that a reader that stops reading leaves
    // them unshown no more than a producer alone leaves its own.
    if (record.held_bytes > 0 && record.outlet == nullptr) {
      WaitForOutputRoom(record.held_bytes + BufferedOutputBytes());
    }
    return false;
  }
  HoldRecorded(record, piece);
  return OverLimit(record);
}

bool RecordTakes(OrderedRecord& record, const RecordPiece* piece, size_t bytes) {
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.head.get() == piece ||
         MayWait(record, record.held_bytes + Buffered(record) + bytes);
}

void ClosePiece(OrderedRecord& record, RecordPiece* piece) {
  std::lock_guard<std::mutex> lock(record.mutex);
  piece->closed = true;
  HoldRecorded(record, piece);
  WriteClosedPieces(record);
}

uint64_t RecordWakes(OrderedRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.wakes;
}

void WaitForRecord(OrderedRecord& record, const RecordPiece* piece, uint64_t seen) {
  std::unique_lock<std::mutex> lock(record.mutex);
  auto may_go_on = [&] {
    return record.head.get() == piece || !OverLimit(record) || record.wakes != seen;
  };
  if (may_go_on()) return;
  RecordWaiter self;
  self.piece = piece;
  self.next = record.waiters;
  record.waiters = &self;
  self.woken.wait(lock, may_go_on);
  RecordWaiter** link = &record.waiters;
  while (*link != &self) link = &(*link)->next;
  *link = self.next;
}

void WakeRecordWaiters(OrderedRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  ++record.wakes;
  WakeAll(record);
}

void WakeRecordWaiterAfter(OrderedRecord& record, const RecordPlace& place) {
  std::lock_guard<std::mutex> lock(record.mutex);
  ++record.wakes;
  for (RecordWaiter* waiter = record.waiters; waiter != nullptr; waiter = waiter->next) {
    if (ComesBefore(place, waiter->piece->place)) {
      waiter->woken.notify_one();
      return;
    }
  }
}

size_t RecordHeldBytes(OrderedRecord& record) {
  std::lock_guard<std::mutex> lock(record.mutex);
  return record.held_bytes;
}

void EndRecordWithoutMemory(OrderedRecord& record) {
  record.mutex.lock();
  uint64_t lines = 0;
  for (const RecordPiece* piece = record.head.get(); piece != nullptr; piece = piece->next.get()) {
    for (const std::string& block : piece->held) {
      lines += static_cast<uint64_t>(std::count(block.begin(), block.end(), kRecordedLineEnd));
    }
  }
  EndWithoutMemory(lines);
}
