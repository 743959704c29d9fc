#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace tess::test {

/// A plain static file server (tests/fixtures/static_file_server.py) serving one folder on
/// 127.0.0.1 and a free port, as an update source serves its manifest and release files.
/// Stopped when the object goes away.
class StaticFileServer {
 public:
  /// Starts serving `dir` and waits until the server listens.
  static Result<std::unique_ptr<StaticFileServer>> start(const std::filesystem::path& dir);
  ~StaticFileServer();
  StaticFileServer(const StaticFileServer&) = delete;
  StaticFileServer& operator=(const StaticFileServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  StaticFileServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tess::test
