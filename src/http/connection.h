#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "http/handler.h"

namespace tess::http {

/// One accepted connection: reads requests one after another, hands each to the handler and
/// sends its answer, until the peer leaves, asks to close, or the server shuts it down.
/// Everything but `abort` runs on the connection's own thread.
class Connection {
 public:
  /// `afterLargeBody`, when set, runs after a request with a large body was served and freed.
  Connection(boost::asio::ip::tcp::socket socket, const Handler& handler, bool listenLoopback,
             std::function<void()> afterLargeBody = {});

  /// Serves requests until the connection ends.
  void run();
  /// Shuts the socket down from any thread; blocked reads and writes return at once.
  void abort();

  /// Reads the rest of the current request's body into its message. With `limit`, a longer
  /// body is an error. Sends "100 Continue" first when the client waits for it.
  Status readBody(std::optional<uint64_t> limit);
  /// Waits up to `timeoutMs` (0: just looks) for the peer to hang up; true when it did.
  bool peerGone(int timeoutMs);
  /// Marks the connection as taken over by a handler and gives up its socket.
  boost::asio::ip::tcp::socket release(std::string& buffered);

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool listenLoopback() const { return listenLoopback_; }
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  bool aborted() const { return aborted_.load(); }

 private:
  bool serveOne();
  bool drainBody();
  bool discardBody(uint64_t length);
  void lingerRead();
  void sendPlainError(unsigned status, const char* text);

  boost::asio::ip::tcp::socket socket_;
  int fd_;
  const Handler& handler_;
  bool listenLoopback_;
  boost::asio::ip::tcp::endpoint remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
  bool taken_ = false;
  bool bodyUnread_ = false;  // part of a refused body may still be on its way
  bool largeBody_ = false;
  std::function<void()> afterLargeBody_;
  std::atomic<bool> aborted_{false};
};

/// Parses a request head (request line and header block through the blank line) from `bytes`
/// as a connection reads one: the same parser, limits and treatment of over-long fields. The
/// error is "header too large" where a connection answers 431, another text where it answers
/// 400, or "incomplete" when the head does not end within `bytes`.
Result<boost::beast::http::request<boost::beast::http::string_body>> parseRequestHead(
    std::string_view bytes);

}  // namespace tess::http
