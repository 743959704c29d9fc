#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "store/records.h"
#include "support/temp_dir.h"

namespace tess::test {

/// The small Dropbear SSH server on 127.0.0.1 and a free port, with a generated host key and the
/// test account "tessatest" (the one SshdPeer uses), started for one test and stopped with its
/// session processes when the object goes away. Needs root, like SshdPeer.
class DropbearPeer {
 public:
  /// Why no Dropbear server can run here (not root, dropbear missing), or "" when one can.
  static std::string unavailableReason();
  /// Starts a server; a failure carries its log.
  static Result<std::unique_ptr<DropbearPeer>> start();
  ~DropbearPeer();
  DropbearPeer(const DropbearPeer&) = delete;
  DropbearPeer& operator=(const DropbearPeer&) = delete;

  int port() const { return port_; }
  /// A Linux host record that reaches this server with the test account.
  Host host() const;
  /// What the server logged since it started.
  std::string log() const;

 private:
  DropbearPeer() = default;
  Status launch();
  void stop();

  TempDir tmp_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tess::test
