#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tess::test {

/// One server-sent event: its name ("" for a plain message) and its data.
struct SseEvent {
  std::string event;
  std::string data;
};

/// A GET of an event stream on 127.0.0.1, read event by event as the server sends them
/// (chunked or plain body), so that a test can act between events.
class SseClient {
 public:
  /// Connects, sends the request and reads the answer's header; a `receiveBuffer` in bytes
  /// caps the socket's receive buffer (a client that stops reading soon blocks the server).
  /// A non-empty `acceptEncoding` is sent as the request's Accept-Encoding; a gzip answer is
  /// inflated, and one whose end or check is wrong fails `next` and `rest` at its end.
  static Result<std::unique_ptr<SseClient>> open(
      int port, const std::string& target,
      std::chrono::milliseconds timeout = std::chrono::seconds(10), int receiveBuffer = 0,
      const std::string& acceptEncoding = "");
  ~SseClient();
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  int status() const { return status_; }
  /// A header's value (name in any case), or "".
  std::string header(const std::string& name) const;

  /// The next event; nothing at the end of the answer; an error when none came in `timeout`.
  Result<std::optional<SseEvent>> next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Every event up to the end of the answer.
  Result<std::vector<SseEvent>> rest(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// The whole body (for answers that are not streams).
  Result<std::string> body(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Closes the connection, as a browser does when the page goes away.
  void close();
  /// True when the answer came gzip-compressed.
  bool gzip() const { return inflater_ != nullptr; }

 private:
  SseClient() = default;
  // Reads more bytes from the socket into raw_; false at the end of the connection.
  Result<bool> fill(std::chrono::steady_clock::time_point deadline);
  // Moves decoded body bytes from raw_ to body_; true once the body is complete.
  bool decode();
  // Adds received body bytes to body_, inflated when the answer is compressed.
  void addBody(const char* data, size_t n);

  struct Inflater;
  std::unique_ptr<Inflater> inflater_;  // a gzip answer's
  std::string inflateError_;            // what was wrong with it

  int fd_ = -1;
  int status_ = 0;
  std::map<std::string, std::string> headers_;  // lower-case names
  std::string raw_;                             // bytes read and not yet decoded
  std::string body_;  // decoded body bytes; events before taken_ were handed out
  size_t taken_ = 0;
  bool chunked_ = false;
  std::optional<size_t> length_;  // Content-Length still to come
  bool done_ = false;             // body complete
  bool eof_ = false;              // connection closed
};

}  // namespace tess::test
