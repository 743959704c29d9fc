#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tess {

/// A subscriber's queue of run lines with a fixed room. The run offers lines without ever
/// waiting: a full queue drops the line for this subscriber. The run ends the queue when it
/// finishes; the reader sees the end after taking the lines still in it.
class LineQueue {
 public:
  /// Room for `capacity` lines.
  explicit LineQueue(size_t capacity);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  /// Adds a line unless the queue is full or ended; true when it was added.
  bool offer(std::string line);
  /// Adds `lines` in order as far as there is room, dropping the rest, and wakes the reader
  /// once: the many lines of one output read cost one lock and one wake-up. Moves the lines
  /// out of `lines` when `move` is set, else copies them. Returns how many were added.
  size_t offerAll(std::vector<std::string>& lines, bool move);
  /// Ends the queue; later offers are refused.
  void end();

  /// What `take` found.
  enum class Take { Lines, Ended, Timeout };
  /// Moves every queued line into `out` (appending); waits up to `timeout` for one when the
  /// queue is empty. `Ended` only once the queue is both ended and empty.
  Take take(std::vector<std::string>& out, std::chrono::milliseconds timeout);

  /// How many lines this queue dropped because it was full.
  size_t dropped() const;
  /// The room of the queue.
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  size_t dropped_ = 0;
};

}  // namespace tess
