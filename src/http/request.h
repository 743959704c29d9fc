#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tess::http {

class Connection;

/// One HTTP request as a handler sees it. The body is read from the connection only when a
/// handler asks for it, so each handler picks its own size cap.
class Request {
 public:
  using Message = boost::beast::http::request<boost::beast::http::string_body>;

  /// A request that is not tied to a connection; its body is the message's body.
  explicit Request(Message msg);
  /// A request read from `conn`, whose body is still on the wire.
  Request(Connection& conn, Message& msg);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  /// The method as sent ("GET", "POST", ...).
  std::string method() const;
  /// The request target as sent: escaped path and query.
  std::string_view target() const { return target_; }
  /// The escaped path of the target, without the query.
  const std::string& path() const { return path_; }
  /// The escaped query after "?", without it.
  const std::string& rawQuery() const { return rawQuery_; }
  /// The first decoded value of query parameter `key`, or "" when absent.
  std::string query(std::string_view key) const;
  /// The value of header `name` (any case), or "" when absent.
  std::string header(std::string_view name) const;
  /// True when the request carries header `name`.
  bool hasHeader(std::string_view name) const;
  /// The decoded value of the path wildcard {name}, or "" when the route has no such name.
  std::string param(std::string_view name) const;
  /// Sets a path wildcard's value; the router does this before calling the handler.
  void setParam(std::string name, std::string value);

  /// Reads the whole body (once; later calls give the same bytes). With `limit`, a body longer
  /// than that many bytes is an error. The error text names the cause of a read failure.
  Result<std::string_view> body(std::optional<uint64_t> limit = std::nullopt);

  /// The peer's address and port (unspecified for requests without a connection).
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  /// True when the server listens on a loopback address only.
  bool listenLoopback() const { return listenLoopback_; }
  /// Marks the request as one received by a server listening on loopback (tests).
  void setListenLoopback(bool v) { listenLoopback_ = v; }
  /// The parsed message (header fields, version); a WebSocket accept takes it whole.
  const Message& message() const { return *msg_; }
  /// The connection the request came on, or nullptr.
  Connection* connection() const { return conn_; }

 private:
  void splitTarget();

  std::optional<Message> own_;
  Message* msg_;
  Connection* conn_ = nullptr;
  std::string target_, path_, rawQuery_;
  std::map<std::string, std::string, std::less<>> params_;
  bool bodyRead_ = false;
  bool listenLoopback_ = false;
  boost::asio::ip::tcp::endpoint remote_;
};

}  // namespace tess::http
