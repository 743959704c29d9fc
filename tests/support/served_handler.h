#pragma once

#include <memory>
#include <thread>

#include "http/handler.h"

namespace tess::http {
class Server;
}

namespace tess::test {

/// An http::Server with `handler` on 127.0.0.1 and a free port, serving on a thread of its
/// own until the object goes away.
class ServedHandler {
 public:
  explicit ServedHandler(http::Handler handler);
  ~ServedHandler();

  int port() const { return port_; }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tess::test
