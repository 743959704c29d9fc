#include "api/background_work.h"

#include <system_error>
#include <thread>

#include "core/thread_guard.h"

namespace tess {

void BackgroundWork::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  auto piece = [this, fn = std::move(fn)] {
    guardThread("background work", fn);
    // Notify under the lock: once it is released the waiter may destroy this object, and the
    // thread touches nothing of it afterwards.
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  };
  try {
    std::thread(piece).detach();
  } catch (const std::system_error&) {
    piece();  // out of threads: do the work now rather than drop it
  }
}

void BackgroundWork::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace tess
