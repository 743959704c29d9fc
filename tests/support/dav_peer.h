#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "store/records.h"
#include "support/temp_dir.h"

namespace tess::test {

/// Which WebDAV server a DavPeer runs.
enum class DavServer {
  /// `rclone serve webdav` on a folder; its multistatus uses the "D:" prefix.
  Rclone,
  /// Apache httpd with mod_dav below /dav/; its live properties come with the "lp1:" prefix.
  Apache,
};

/// The server's name for test output ("rclone", "apache").
const char* davServerName(DavServer kind);

/// A real WebDAV server on 127.0.0.1 and a free port with Basic authentication, serving a
/// fresh folder, started for one test and stopped when the object goes away.
///
///   auto peer = DavPeer::start(DavServer::Rclone);
///   ASSERT_TRUE(peer.ok()) << peer.error().message;
class DavPeer {
 public:
  /// Why the server cannot run here (program missing), or "" when it can.
  static std::string unavailableReason(DavServer kind);
  /// Starts the server and waits until a PROPFIND on its base address answers 207; a failure
  /// carries the server's own log.
  static Result<std::unique_ptr<DavPeer>> start(DavServer kind);
  ~DavPeer();
  DavPeer(const DavPeer&) = delete;
  DavPeer& operator=(const DavPeer&) = delete;

  DavServer kind() const { return kind_; }
  int port() const { return port_; }
  /// The base address of the WebDAV space, with a trailing "/".
  std::string url() const;
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  /// The served folder on disk: what the server holds at its base address.
  const std::filesystem::path& root() const { return root_; }
  /// Cloud settings that reach this server with the right account, backups on, folder `dir`.
  CloudBackup settings(const std::string& dir = "") const;
  /// What the server logged so far.
  std::string log() const;

 private:
  DavPeer() = default;
  Status startRclone();
  Status startApache();
  Status waitReady();

  DavServer kind_ = DavServer::Rclone;
  TempDir tmp_;
  std::filesystem::path root_;
  std::string user_ = "tessdav";
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tess::test
