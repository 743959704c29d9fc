#include "core/stop_wait.h"

#include <condition_variable>
#include <mutex>

namespace tess {

bool waitForStop(const std::stop_token& stop, std::chrono::milliseconds timeout) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing but the stop or the time ends this wait; the condition variable's stop-token
  // overload wakes it when the stop is requested.
  cv.wait_for(lock, stop, timeout, [] { return false; });
  return stop.stop_requested();
}

}  // namespace tess
