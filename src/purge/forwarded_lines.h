// Lines sent elsewhere instead of being written (fegaus-mpi: to the rank
// that lent the directory they are about): a pass appends them as plain
// text, and the rank's messenger takes them in batches and says when a
// batch has arrived. Appending never waits: it happens under the mutex of
// a record, which the messenger takes too when lines come back from
// further on. A pass rather waits, before it deletes the next entry, while
// more than `most` bytes are not yet delivered (waiting to be taken, or
// taken and not yet delivered), as a write waits for a slow reader of a
// pipe, so that no deletion runs far ahead of its line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

struct ForwardedLines {
  std::mutex mutex;
  std::condition_variable taken;
  std::string bytes;     // not yet taken
  size_t in_flight = 0;  // taken, not yet known to be delivered
  size_t most = 0;
};

inline void ForwardLines(ForwardedLines& lines, std::string_view text) {
  std::lock_guard<std::mutex> lock(lines.mutex);
  lines.bytes.append(text);
}

// Whether more than `most` bytes are not yet delivered.
inline bool ForwardedLinesFull(ForwardedLines& lines) {
  std::lock_guard<std::mutex> lock(lines.mutex);
  return lines.bytes.size() + lines.in_flight > lines.most;
}

// Waits until no more than `most` bytes are not yet delivered.
inline void WaitForForwardedLines(ForwardedLines& lines) {
  std::unique_lock<std::mutex> lock(lines.mutex);
  lines.taken.wait(lock, [&lines] { return lines.bytes.size() + lines.in_flight <= lines.most; });
}

// Takes what waits, up to `most` bytes and ending with a whole line where
// one fits; empty when nothing waits. It counts as not delivered until
// ForwardedLinesDelivered.
inline std::string TakeForwardedLines(ForwardedLines& lines, size_t most) {
  std::lock_guard<std::mutex> lock(lines.mutex);
  size_t size = lines.bytes.size();
  if (size > most) {
    size_t line_end = lines.bytes.rfind('\n', most - 1);
    size = line_end == std::string::npos ? most : line_end + 1;
  }
  std::string taken = lines.bytes.substr(0, size);
  lines.bytes.erase(0, size);
  lines.in_flight += size;
  return taken;
}

// The lines can go nowhere any more (their receiver is gone): a pass waits
// for them no longer. They stay to be taken.
inline void ForwardNoFurther(ForwardedLines& lines) {
  std::lock_guard<std::mutex> lock(lines.mutex);
  lines.most = static_cast<size_t>(-1);
  lines.taken.notify_all();
}

inline void ForwardedLinesDelivered(ForwardedLines& lines) {
  std::lock_guard<std::mutex> lock(lines.mutex);
  lines.in_flight = 0;
  lines.taken.notify_all();
}
