#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tess {

/// A signal that fires once and stays fired (a run's `done`).
class OneShot {
 public:
  /// Fires the signal; later calls do nothing.
  void fire();
  /// True once fired.
  bool fired() const;
  /// Waits until fired or until `deadline`; true when fired.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;
  /// Waits until fired.
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace tess
