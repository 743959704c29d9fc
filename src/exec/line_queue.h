#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

/// Lines packed end to end in one text, with the end offset of each: a batch of output
/// lines held without one heap block per line. Lines may hold any byte, line feeds too.
class PackedLines {
 public:
  /// Appends one line.
  void add(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  /// The `i`th line.
  std::string_view at(size_t i) const {
    size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  /// How many lines are held.
  size_t size() const { return ends_.size(); }
  /// True when no line is held.
  bool empty() const { return ends_.empty(); }
  /// Drops every line, keeping the memory for the next batch.
  void clear() {
    text_.clear();
    ends_.clear();
  }
  /// Appends the first `n` lines of `other`.
  void addFirst(const PackedLines& other, size_t n);

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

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
  bool offer(std::string_view line);
  /// Adds `lines` in order as far as there is room, dropping the rest, and wakes the reader
  /// once: the many lines of one output read cost one lock, one copy and one wake-up.
  /// Returns how many were added.
  size_t offerAll(const PackedLines& lines);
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
  // Packed, so that the run's thread allocates nothing per line: the reader makes its own
  // strings, which it also frees, instead of freeing blocks another thread allocated.
  PackedLines lines_;
  bool ended_ = false;
  size_t dropped_ = 0;
};

}  // namespace tess
