#include "exec/line_queue.h"

#include <algorithm>

namespace tess {

LineQueue::LineQueue(size_t capacity) : capacity_(capacity) {}

bool LineQueue::offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
  return true;
}

size_t LineQueue::offerAll(std::vector<std::string>& lines, bool move) {
  size_t added = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return 0;
    added = std::min(lines.size(), capacity_ - std::min(capacity_, lines_.size()));
    for (size_t i = 0; i < added; ++i) {
      if (move)
        lines_.push_back(std::move(lines[i]));
      else
        lines_.push_back(lines[i]);
    }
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
  if (lines_.empty()) return Take::Ended;
  for (auto& l : lines_) out.push_back(std::move(l));
  lines_.clear();
  return Take::Lines;
}

size_t LineQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace tess
