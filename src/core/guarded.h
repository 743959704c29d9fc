#pragma once

#include <mutex>
#include <utility>

namespace tess {

/// A value and the lock that guards it, in one: the value is reached only through `lock()`,
/// whose handle holds the lock for as long as it lives, so no code can touch the value
/// without its lock or keep using it after letting go.
template <typename T>
class Guarded {
 public:
  /// The value, reachable while this handle lives; `unique_lock()` for a condition variable.
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// Takes the lock (waiting for it) and gives the value.
  Locked lock() { return Locked(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace tess
