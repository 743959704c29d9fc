/*
 * OneShot is a mutex-guarded flag with a condition variable. The waiters' predicate re-checks the
 * flag, so a fire before the wait, or a spurious wakeup, is handled.
 */
#include "exec/cancel.h"

namespace tess {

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
