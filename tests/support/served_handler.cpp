/*
 * Binds port 0 on loopback, reads the chosen port and serves on a thread; teardown closes, joins
 * and only then frees the server, so the thread never touches a freed one.
 */
#include "support/served_handler.h"

#include "http/server.h"

#include <stdexcept>

namespace tess::test {

ServedHandler::ServedHandler(http::Handler handler)
    : server_(std::make_unique<http::Server>(std::move(handler))) {
  Status st = server_->listen("127.0.0.1:0");
  if (!st.ok()) throw std::runtime_error(st.error().message);
  port_ = server_->endpoint()->port();
  // The result of serve is discarded.
  thread_ = std::thread([this] { (void)server_->serve(); });
}

ServedHandler::~ServedHandler() {
  server_->close();
  thread_.join();
  server_.reset();
}

}  // namespace tess::test
