#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "platform/wake_pipe.h"

namespace tess {

/// Lets another thread cut connection set-ups short: once Cancel() is called, every dial, wait
/// and set-up watched through this object ends at once, and so does every later one.
class DialCancel {
 public:
  DialCancel();
  ~DialCancel();
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  /// Fires; idempotent, callable from any thread.
  void Cancel();
  /// Whether Cancel() was called.
  bool canceled() const;
  /// A descriptor that polls readable once Cancel() was called (-1 if it could not be made).
  int waitFd() const { return wake_.readFd(); }
  /// Waits `d` or until Cancel(); true when the whole time passed without it.
  bool sleepFor(std::chrono::milliseconds d) const;

 private:
  WakePipe wake_;  // never drained, so it stays readable once fired
  std::atomic<bool> canceled_{false};
};

/// Opens a TCP connection to `addr` and `port` (any address the name resolves to, in order),
/// giving up at `deadline`: the error then has code ETIMEDOUT; when `cancel` fires first, the
/// code is ECANCELED. Returns a blocking socket.
Result<int> dialTcp(const std::string& addr, int port,
                    std::chrono::steady_clock::time_point deadline,
                    const DialCancel* cancel = nullptr);

/// Shuts a socket down when a deadline passes, or `cancel` fires, before stop(), so that every
/// blocked step of a set-up on it fails at once.
class SetupDeadline {
 public:
  SetupDeadline(int fd, std::chrono::steady_clock::time_point deadline,
                const DialCancel* cancel = nullptr);
  ~SetupDeadline();
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  /// Ends the watch; idempotent.
  void stop();
  /// Whether the deadline passed and the socket was shut down.
  bool fired();
  /// Whether `cancel` fired and the socket was shut down.
  bool canceled();

 private:
  std::mutex mu_;
  WakePipe stop_;  // wakes the watch for stop()
  bool stopped_ = false;
  bool fired_ = false;
  bool canceled_ = false;
  std::thread thread_;
};

}  // namespace tess
