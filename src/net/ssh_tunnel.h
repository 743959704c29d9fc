#pragma once

#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/result.h"
#include "platform/wake_pipe.h"

namespace tess {

class SshClient;

/// A direct-tcpip channel over a jump host's connection, relayed by a thread of its own to one
/// end of a local socket pair, so that a second libssh session can run over the other end as
/// over a socket of its own.
class SshTunnel {
 public:
  /// Asks `via` to open a channel to `addr`:`port` and starts the relay. `localFd` receives the
  /// end for the caller, a blocking socket that the caller closes.
  static Result<std::unique_ptr<SshTunnel>> open(std::shared_ptr<SshClient> via,
                                                 const std::string& addr, int port, int& localFd);
  /// Stops the relay (shutting the jump connection down when a relay step does not end within
  /// 2 s), closes the channel and lets go of the jump host's connection.
  ~SshTunnel();
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  /// Aborts the jump host's connection, so that a relay blocked on it returns; any thread.
  void cancel();

 private:
  SshTunnel(std::shared_ptr<SshClient> via, ssh_channel channel, int fd);
  void relay();

  std::shared_ptr<SshClient> via_;
  ssh_channel channel_;
  int fd_;  // the relay's end of the pair
  WakePipe stop_;
  std::atomic<bool> stopping_{false};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;  // the relay returned
  std::thread thread_;
};

}  // namespace tess
