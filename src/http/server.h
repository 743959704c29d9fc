#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/guarded.h"
#include "core/result.h"
#include "core/task_group.h"
#include "http/handler.h"

namespace tess::http {

class Connection;

/// The connection cap when nothing else is set.
inline constexpr int kDefaultMaxConnections = 4096;

/// The connection cap that fits a limit of `fileLimit` open descriptors (0: no limit): half of
/// what is left after a reserve for the runs' pipes, log files and outgoing connections, and
/// at most kDefaultMaxConnections.
int connectionCapFor(uint64_t fileLimit);

/// The HTTP server: one thread per connection, synchronous HTTP/1.1 with keep-alive and
/// TCP_NODELAY, no read, write or idle time limits (TCP keep-alive notices vanished peers).
/// A slow or vanished client holds only its own thread.
class Server {
 public:
  explicit Server(Handler handler);
  /// Closes the server and waits for every connection thread to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and listens on `addr` ("host:port", ":port" for every interface, "[::1]:port").
  /// Fails when the server was closed or the address cannot be taken.
  Status listen(const std::string& addr);
  /// Accepts connections until `close`; returns ok when closed, the error otherwise.
  Status serve();
  /// `listen` then `serve`.
  Status listenAndServe(const std::string& addr);
  /// Stops accepting and shuts down every open connection at once, live streams and
  /// taken-over sockets included. Safe to repeat and to call from any thread, handlers too.
  void close();
  /// True once `close` was called.
  bool closed() const;
  /// The bound address once listening (the real port when 0 was asked for).
  std::optional<boost::asio::ip::tcp::endpoint> endpoint() const;
  /// Waits up to `timeout` until the server listens; the bound address, or nothing.
  std::optional<boost::asio::ip::tcp::endpoint> waitListening(
      std::chrono::milliseconds timeout) const;
  /// The number of connections being served now.
  int activeConnections() const;
  /// Serves at most `n` connections at once; a connection beyond that gets a 503 answer and
  /// is closed, so that idle connections cannot use up the process's descriptors. Applies to
  /// the connections accepted from then on.
  void setMaxConnections(int n);
  /// Runs `fn` on a connection's thread after each request with a large body was served and
  /// its memory freed (to hand that memory back to the system). Call before `serve`.
  void setAfterLargeBody(std::function<void()> fn);

 private:
  void startConnection(boost::asio::ip::tcp::socket socket);
  void refuse(boost::asio::ip::tcp::socket socket, int cap);
  void closeRefused(bool all);
  void dropRefused();

  Handler handler_;
  std::function<void()> afterLargeBody_;
  // Refused sockets wait here, answered and shut for sending, until the client had a moment
  // to read the answer: closing at once could reset the connection before it did.
  std::deque<std::pair<boost::asio::ip::tcp::socket, std::chrono::steady_clock::time_point>>
      refused_;
  bool refusing_ = false;  // in a burst of refusals, logged once at its start
  int refusedInBurst_ = 0;

  boost::asio::io_context ioc_;
  // What the listen loop, the connection threads and close() share, behind one lock.
  struct State {
    bool closed = false;
    bool loopback = false;
    int maxConnections = kDefaultMaxConnections;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<boost::asio::ip::tcp::endpoint> endpoint;
    std::set<Connection*> conns;
  };
  mutable Guarded<State> state_;
  mutable std::condition_variable cv_;  // the state's endpoint set, or the server closed
  // The connections' threads. The last member and so the first to go: its end waits for every
  // connection thread before anything such a thread uses goes.
  TaskGroup connections_;
};

/// Splits "host:port" ("[v6]:port", ":port") into its parts; the error names the fault.
Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& addr);

}  // namespace tess::http
