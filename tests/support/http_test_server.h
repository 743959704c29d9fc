#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/result.h"

namespace tess::test {

/// The scripted HTTP server of tests/fixtures/http_test_server.py on 127.0.0.1 and a free port,
/// started for one test and stopped when the object goes away. Its routes (statuses, redirects,
/// slow and large answers, Basic auth, an echo) are listed in the script.
class HttpTestServer {
 public:
  /// Starts the server and waits until it listens; with a certificate and key (PEM files) it
  /// speaks HTTPS.
  static Result<std::unique_ptr<HttpTestServer>> start(const std::string& certFile = "",
                                                      const std::string& keyFile = "");
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" (https for a TLS server) followed by `path`.
  std::string url(const std::string& path) const;

 private:
  HttpTestServer() = default;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

/// A loopback port that refuses connections for as long as the object lives: bound, never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tess::test
