#include "core/task_group.h"

#include <memory>
#include <system_error>
#include <utility>

#include "core/detached_thread.h"
#include "core/thread_guard.h"

namespace tess {

bool TaskGroup::start(const char* what, std::function<void()>& work) {
  auto held = std::make_unique<std::function<void()>>(std::move(work));
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    startDetachedThread([this, what, piece = held.get()] {
      std::unique_ptr<std::function<void()>> owned(piece);
      guardThread(what, *owned);
      // The work and what it holds go before the count does: once the count reaches zero the
      // owner may be gone, and so may everything the work refers to.
      owned.reset();
      // Notified under the lock: a waiter that sees no pieces may destroy this group as soon
      // as the lock is free, and this thread touches nothing of it afterwards.
      std::lock_guard lock(mu_);
      --running_;
      cv_.notify_all();
    });
  } catch (const std::system_error&) {
    work = std::move(*held);
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
    return false;
  }
  (void)held.release();  // the thread owns it now
  return true;
}

bool TaskGroup::spawn(const char* what, std::function<void()> work) { return start(what, work); }

void TaskGroup::spawnOrRun(const char* what, std::function<void()> work) {
  if (!start(what, work)) guardThread(what, work);
}

void TaskGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

int TaskGroup::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [this] { return running_ == 0; });
  return running_;
}

int TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tess
