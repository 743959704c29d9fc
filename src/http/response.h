#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tess::http {

class Connection;

/// A connection a handler took over from the server (a WebSocket upgrade). The handler keeps
/// running on the connection's thread and owns the socket until it returns; closing the
/// server still shuts the socket down.
struct TakenConnection {
  /// The socket, bound to the server's io_context, which nobody runs.
  boost::asio::ip::tcp::socket socket;
  /// Bytes the server had read past the request's header.
  std::string buffered;

  /// Moves the socket onto `ioc`, for asynchronous work on a private io_context.
  boost::asio::ip::tcp::socket moveTo(boost::asio::io_context& ioc);
};

/// The answer to one request. Plain answers are collected and sent with a Content-Length
/// when the handler returns. The first `flush` sends the status and headers at once and
/// turns the answer into a stream: each later `flush` sends what was written since as one
/// chunk. A Response without a connection records everything (tests, internal calls).
class Response {
 public:
  /// A recording answer, not tied to a connection; `head` drops the body as HEAD does.
  explicit Response(bool head = false);
  /// The answer to a request read from `conn` with HTTP version `version` (11 = 1.1).
  Response(Connection& conn, bool head, unsigned version);
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  /// Sets the status code (200 unless set). Ignored once the header is sent.
  void setStatus(int code);
  /// The status code.
  int status() const { return status_; }
  /// Replaces header `name` with `value`.
  void setHeader(std::string_view name, std::string_view value);
  /// Adds another value for header `name`.
  void addHeader(std::string_view name, std::string_view value);
  /// Removes header `name`.
  void removeHeader(std::string_view name);
  /// The value of header `name`, or "" when unset.
  std::string header(std::string_view name) const;

  /// Appends bytes to the body (to the next chunk once streaming). False once the client is gone.
  bool write(std::string_view bytes);
  /// Sends the header if not yet sent and everything written so far. False when the client is gone.
  bool flush();
  /// Flushes, then sends `pieces` as one more chunk of the stream straight from the caller's
  /// memory, without copying them. False when the client is gone.
  bool send(const std::vector<std::string_view>& pieces);
  /// True when the client has gone away, a write failed or the server is closing.
  bool clientGone();
  /// Waits up to `timeout` for the client to go away; true when it did.
  bool waitGone(std::chrono::milliseconds timeout);

  /// Hands the connection to the handler (WebSocket upgrade). Nothing when the header was
  /// already sent or the answer has no connection. The server sends nothing more on it.
  std::optional<TakenConnection> takeOver();

  /// True once the header went out (streaming answer).
  bool started() const { return started_; }
  /// True when the handler took the connection over.
  bool taken() const { return taken_; }
  /// The collected body of a plain answer.
  const std::string& body() const { return msg_.body(); }
  /// Everything a recording answer has streamed.
  const std::string& streamed() const { return streamed_; }
  /// The header fields set so far.
  const boost::beast::http::fields& fields() const { return msg_.base(); }

  /// Sends the rest of the answer after the handler returned; `keepAlive` false closes the
  /// connection after it. Used by the server.
  Status finish(bool keepAlive);
  /// True when the connection must close after this answer (a stream without chunking).
  bool mustClose() const { return mustClose_; }

 private:
  bool sendHeader();
  bool sendChunk();

  Connection* conn_ = nullptr;
  boost::beast::http::response<boost::beast::http::string_body> msg_;
  int status_ = 200;
  bool head_ = false;
  unsigned version_ = 11;
  bool started_ = false;
  bool chunked_ = false;
  bool gone_ = false;
  bool taken_ = false;
  bool mustClose_ = false;
  std::string pending_;
  std::string streamed_;
};

}  // namespace tess::http
