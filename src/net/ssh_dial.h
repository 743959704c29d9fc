#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "core/result.h"
#include "platform/wake_pipe.h"

namespace tess {

/// A descriptor that polls readable once `stop` is requested (at once when it already was),
/// for the waits in poll() that a cancel must end.
class StopWaitFd {
 public:
  explicit StopWaitFd(const std::stop_token& stop)
      : wake_(stop.stop_possible() ? std::make_unique<WakePipe>() : nullptr),
        onStop_(stop, Signal{wake_.get()}) {}
  StopWaitFd(const StopWaitFd&) = delete;
  StopWaitFd& operator=(const StopWaitFd&) = delete;
  /// The end to poll; -1 for a token that can never be stopped, or when none could be made.
  int fd() const { return wake_ ? wake_->readFd() : -1; }

 private:
  struct Signal {
    WakePipe* wake;
    // Never drained, so the descriptor stays readable for every later wait.
    void operator()() const {
      if (wake) wake->signal();
    }
  };
  std::unique_ptr<WakePipe> wake_;
  std::stop_callback<Signal> onStop_;  // after wake_, which it signals
};

/// Opens a TCP connection to `addr` and `port` (any address the name resolves to, in order),
/// giving up at `deadline`: the error then has code ETIMEDOUT; when `cancel` is requested
/// first, the code is ECANCELED. Returns a blocking socket.
Result<int> dialTcp(const std::string& addr, int port,
                    std::chrono::steady_clock::time_point deadline,
                    const std::stop_token& cancel = {});

/// Shuts a socket down when a deadline passes, or `cancel` is requested, before stop(), so that
/// every blocked step of a set-up on it fails at once.
class SetupDeadline {
 public:
  SetupDeadline(int fd, std::chrono::steady_clock::time_point deadline,
                const std::stop_token& cancel = {});
  ~SetupDeadline();
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  /// Ends the watch; idempotent.
  void stop();
  /// Whether the deadline passed and the socket was shut down.
  bool fired();
  /// Whether `cancel` was requested and the socket was shut down.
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
