#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tess {

/// A run's cancellation trigger. Triggering is idempotent; executors test it, wait on it, or
/// hand `flag()` to clients that poll an atomic flag, and register callbacks that abort what
/// they are blocked in (end a process group, shut a connection down).
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  /// Fires the trigger: runs every registered callback once, on the calling thread.
  void trigger();
  /// True once the trigger fired.
  bool triggered() const { return flag_.load(); }
  /// The flag behind `triggered`, for clients that watch an atomic flag.
  const std::atomic<bool>& flag() const { return flag_; }
  /// Waits until the trigger fires or `timeout` passes; true when it fired.
  bool waitFor(std::chrono::milliseconds timeout);

  /// Registers `fn` to run when the trigger fires; runs it at once (on this thread) when it
  /// already has. The id is for `removeCallback`.
  uint64_t onTrigger(std::function<void()> fn);
  /// Forgets a callback; once this returns the callback is not running and will not run.
  void removeCallback(uint64_t id);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t nextId_ = 1;
  std::recursive_mutex runMu_;  // held while callbacks run, so removeCallback can wait them out
};

/// Registers a callback for the lifetime of a scope.
class CancelCallback {
 public:
  CancelCallback(CancelToken& token, std::function<void()> fn)
      : token_(token), id_(token.onTrigger(std::move(fn))) {}
  ~CancelCallback() { token_.removeCallback(id_); }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  CancelToken& token_;
  uint64_t id_;
};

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
