#include "exec/cancel.h"

#include <vector>

namespace tess {

void CancelToken::trigger() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (flag_.exchange(true)) return;
    for (auto& [id, fn] : callbacks_) fns.push_back(fn);
  }
  cv_.notify_all();
  std::lock_guard run(runMu_);
  for (auto& fn : fns) fn();
}

bool CancelToken::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return flag_.load(); });
}

uint64_t CancelToken::onTrigger(std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    if (!flag_.load()) {
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return id;
}

void CancelToken::removeCallback(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }
  // A trigger that copied the callback before the erase may still be running it.
  std::lock_guard run(runMu_);
}

void OneShot::fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool OneShot::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool OneShot::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return fired_; });
}

void OneShot::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

}  // namespace tess
