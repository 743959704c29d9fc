/*
 * Hands lines from a run to one reader through a bounded buffer shared under a mutex. Producers
 * call offer or offerAll, which never wait: they append to the packed buffer or count a drop. take
 * waits on the condition variable and drains the whole buffer at once, and end makes later offers
 * fail while the reader still drains what is left.
 */
#include "exec/line_queue.h"

#include <algorithm>

namespace tess {

void PackedLines::addFirst(const PackedLines& other, size_t n) {
  if (n == 0) return;
  size_t base = text_.size();
  // Copies the text of the first n lines in one append, then shifts their ends by the current
  // size: ends {3,5} appended to 10 bytes become 13 and 15.
  text_.append(other.text_, 0, other.ends_[n - 1]);
  for (size_t i = 0; i < n; ++i) ends_.push_back(base + other.ends_[i]);
}

LineQueue::LineQueue(size_t capacity) : capacity_(capacity) {}

bool LineQueue::offer(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.add(line);
  }
  // Notified after the lock is released, so the woken reader does not block on it at once.
  cv_.notify_one();
  return true;
}

size_t LineQueue::offerAll(const PackedLines& lines) {
  size_t added = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return 0;
    // Room is capacity minus held lines, clamped at zero: capacity 100, 95 held, 10 offered gives
    // 5 added and 5 dropped.
    added = std::min(lines.size(), capacity_ - std::min(capacity_, lines_.size()));
    lines_.addFirst(lines, added);
    dropped_ += lines.size() - added;
  }
  if (added > 0) cv_.notify_one();
  return added;
}

void LineQueue::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

LineQueue::Take LineQueue::take(std::vector<std::string>& out, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return ended_ || !lines_.empty(); })) return Take::Timeout;
  // Lines still queued after end are handed out before Ended is reported.
  if (lines_.empty()) return Take::Ended;
  for (size_t i = 0; i < lines_.size(); ++i) out.emplace_back(lines_.at(i));
  lines_.clear();
  return Take::Lines;
}

size_t LineQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace tess
