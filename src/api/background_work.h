#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tess {

/// Work that handlers start and do not wait for (the probe after a host save). Each piece runs
/// on a thread of its own; the owner's destruction waits for the pieces still running, so that
/// none outlives the store it works on.
class BackgroundWork {
 public:
  BackgroundWork() = default;
  ~BackgroundWork() { wait(); }
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  /// Runs `fn` on a new thread; runs it on the calling thread when no thread can be made.
  void spawn(std::function<void()> fn);
  /// Waits until every piece started so far has ended.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace tess
