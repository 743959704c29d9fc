#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "core/result.h"

namespace tess::test {

/// One WebSocket message as the client received it.
struct WsMessage {
  bool binary = false;
  std::string data;
};

/// The server's answer to a refused handshake.
struct WsRefusal {
  int status = 0;
  std::string body;
};

/// A WebSocket client (Beast) on 127.0.0.1 for tests. Every wait is bounded. While a read is
/// under way it answers the server's pings with pongs, as a browser does; between reads it
/// answers nothing.
class WsClient {
 public:
  /// Opens `target` on 127.0.0.1:`port`; `headers` are added to the upgrade request (e.g.
  /// Origin). A refused handshake fills `refusal` (when given) and is an error.
  static Result<std::unique_ptr<WsClient>> connect(
      int port, const std::string& target, const std::map<std::string, std::string>& headers = {},
      WsRefusal* refusal = nullptr);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  /// Sends one binary frame.
  Status sendBinary(const std::string& bytes);
  /// Sends one text frame.
  Status sendText(const std::string& text);
  /// Reads the next message; an error when the socket closed ("closed: ...") or nothing came in
  /// time ("timeout").
  Result<WsMessage> read(std::chrono::milliseconds timeout);
  /// Pings the server sent so far.
  int pings() const { return pings_.load(); }
  /// Closes the WebSocket with a close frame, as a browser closing the page does.
  void close();

 private:
  WsClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> pings_{0};
};

}  // namespace tess::test
