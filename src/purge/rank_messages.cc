/*
 * Turns a RankMessage into bytes for sending and back again on receipt. Encoding writes one kind
 * byte and then just the fields that kind uses; decoding checks the kind and reads the same fields
 * from the front of a shrinking view. The bytes carry no field names, so the order of writes and
 * reads in the two switches must match, and a field added to one case must be added to its
 * counterpart.
 */
#include "purge/rank_messages.h"

#include <bit>

namespace {

// Shifting makes the byte order independent of the processor: 258 becomes 2, 1 and six zero bytes.
void PutNumber(std::string& bytes, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

// With the length in front, a text may hold any byte, even zero; an empty one is eight zero bytes.
void PutText(std::string& bytes, std::string_view text) {
  PutNumber(bytes, text.size());
  bytes.append(text);
}

// With fewer than 8 bytes left, both `bytes` and `value` stay as they were.
bool TakeNumber(std::string_view& bytes, uint64_t& value) {
  if (bytes.size() < 8) return false;
  value = 0;
  for (int i = 0; i < 8; ++i) {
    // The cast to unsigned char comes first because a signed char of 0x80 or more would extend its
    // sign and set every higher bit.
    value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[static_cast<size_t>(i)]))
             << (8 * i);
  }
  bytes.remove_prefix(8);
  return true;
}

bool TakeText(std::string_view& bytes, std::string& text) {
  uint64_t size = 0;
  // The length is checked against what remains after it, before anything is copied, so a false
  // length can't cause a huge allocation.
  if (!TakeNumber(bytes, size) || size > bytes.size()) return false;
  text.assign(bytes.substr(0, size));
  bytes.remove_prefix(size);
  return true;
}

// A signed code travels as its two's complement.
uint64_t CodeBits(int code) { return static_cast<uint64_t>(static_cast<int64_t>(code)); }

// Reverses CodeBits: -1 travels as eight 0xff bytes and comes back as -1.
int CodeOf(uint64_t bits) { return static_cast<int>(static_cast<int64_t>(bits)); }

}  // namespace

std::string EncodeRankMessage(const RankMessage& message) {
  // Kinds without fields, such as kAlive, consist of this byte alone.
  std::string bytes(1, static_cast<char>(message.kind));
  const LentDirectory& directory = message.directory;
  switch (message.kind) {
    case RankMessageKind::kWork:
      PutNumber(bytes, directory.id);
      PutNumber(bytes, directory.inode);
      PutNumber(bytes, std::bit_cast<uint64_t>(directory.cutoff));
      PutText(bytes, directory.shown);
      // The count tells the decoder where the path ends and the next field begins.
      PutNumber(bytes, directory.path.size());
      for (const std::string& name : directory.path) PutText(bytes, name);
      PutNumber(bytes, directory.batch ? 1 : 0);
      PutNumber(bytes, directory.names.size());
      for (const std::string& name : directory.names) PutText(bytes, name);
      break;
    case RankMessageKind::kLines:
      PutNumber(bytes, directory.id);
      PutText(bytes, message.text);
      break;
    case RankMessageKind::kLinesTaken:
    case RankMessageKind::kRankLost:
      PutNumber(bytes, directory.id);
      break;
    case RankMessageKind::kEnded:
      PutText(bytes, message.text);
      break;
    case RankMessageKind::kWorkDone: {
      const LentOutcome& done = message.done;
      PutNumber(bytes, directory.id);
      PutNumber(bytes, done.reopened ? 1 : 0);
      PutNumber(bytes, CodeBits(done.entered));
      PutNumber(bytes, done.stays ? 1 : 0);
      PutNumber(bytes, done.counts.files_deleted);
      PutNumber(bytes, done.counts.bytes_deleted);
      PutNumber(bytes, done.counts.directories_removed);
      PutNumber(bytes, done.counts.not_deleted);
      PutNumber(bytes, done.counts.failed);
      PutText(bytes, done.error);
      PutNumber(bytes, done.changes_made);
      break;
    }
    default:
      break;
  }
  return bytes;
}

bool DecodeRankMessage(std::string_view bytes, RankMessage& message) {
  if (bytes.empty()) return false;
  uint8_t kind = static_cast<uint8_t>(bytes[0]);
  // Relies on the kinds being numbered without gaps; one added after kLeave is refused until this
  // bound moves.
  if (kind < static_cast<uint8_t>(RankMessageKind::kAskForWork) ||
      kind > static_cast<uint8_t>(RankMessageKind::kLeave)) {
    return false;
  }
  bytes.remove_prefix(1);
  // Callers reuse one message, and the names below are appended, so leftovers of the previous
  // message must go first.
  message = RankMessage{};
  message.kind = static_cast<RankMessageKind>(kind);
  LentDirectory& directory = message.directory;
  uint64_t value = 0;
  bool whole = true;
  switch (message.kind) {
    case RankMessageKind::kWork: {
      uint64_t names = 0;
      uint64_t cutoff = 0;
      // Each name takes at least 8 bytes, so a count above the bytes left can't be true.
      whole = TakeNumber(bytes, directory.id) && TakeNumber(bytes, directory.inode) &&
              TakeNumber(bytes, cutoff) && TakeText(bytes, directory.shown) &&
              TakeNumber(bytes, names) && names <= bytes.size();
      for (uint64_t i = 0; whole && i < names; ++i) {
        directory.path.emplace_back();
        whole = TakeText(bytes, directory.path.back());
      }
      uint64_t batch = 0;
      whole =
          whole && TakeNumber(bytes, batch) && TakeNumber(bytes, names) && names <= bytes.size();
      // `names` still holds the path's count if an earlier read failed; `whole` then keeps this
      // loop from running.
      for (uint64_t i = 0; whole && i < names; ++i) {
        directory.names.emplace_back();
        whole = TakeText(bytes, directory.names.back());
      }
      directory.batch = batch != 0;
      directory.cutoff = std::bit_cast<DayValue>(cutoff);
      break;
    }
    case RankMessageKind::kLines:
      whole = TakeNumber(bytes, directory.id) && TakeText(bytes, message.text);
      break;
    case RankMessageKind::kLinesTaken:
    case RankMessageKind::kRankLost:
      whole = TakeNumber(bytes, directory.id);
      break;
    case RankMessageKind::kEnded:
      whole = TakeText(bytes, message.text);
      break;
    case RankMessageKind::kWorkDone: {
      LentOutcome& done = message.done;
      uint64_t entered = 0;
      uint64_t stays = 0;
      // && reads from left to right and stops at the first failure, which keeps the order of the
      // encoder.
      whole = TakeNumber(bytes, directory.id) && TakeNumber(bytes, value) &&
              TakeNumber(bytes, entered) && TakeNumber(bytes, stays) &&
              TakeNumber(bytes, done.counts.files_deleted) &&
              TakeNumber(bytes, done.counts.bytes_deleted) &&
              TakeNumber(bytes, done.counts.directories_removed) &&
              TakeNumber(bytes, done.counts.not_deleted) && TakeNumber(bytes, done.counts.failed) &&
              TakeText(bytes, done.error) && TakeNumber(bytes, done.changes_made);
      done.reopened = value != 0;
      done.entered = CodeOf(entered);
      done.stays = stays != 0;
      break;
    }
    default:
      break;
  }
  // Surplus bytes fail too: a kLinesTaken is exactly 9 bytes, and one of 10 is refused. After
  // false, `message` may be partly filled.
  return whole && bytes.empty();
}
