#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"

namespace tess {

/// Opens a TCP connection to `addr` and `port` (any address the name resolves to, in order),
/// giving up at `deadline`: the error then has code ETIMEDOUT. Returns a blocking socket.
Result<int> dialTcp(const std::string& addr, int port,
                    std::chrono::steady_clock::time_point deadline);

/// Shuts a socket down when a deadline passes before stop(), so that every blocked step of a
/// set-up on it fails at once.
class SetupDeadline {
 public:
  SetupDeadline(int fd, std::chrono::steady_clock::time_point deadline);
  ~SetupDeadline();
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  /// Ends the watch; idempotent.
  void stop();
  /// Whether the deadline passed and the socket was shut down.
  bool fired();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace tess
