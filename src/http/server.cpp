/*
 * Accepts TCP connections on one listening socket and runs each through a Connection on its own
 * thread, under a cap on how many run at once. `listen` resolves and binds the address and
 * publishes the endpoint under `state_`, waking `waitListening`. `serve` then loops on blocking
 * accepts until `close` marks the state closed, wakes the accept and aborts open connections.
 * Connections past the cap get a fixed 503 and are held briefly in `refused_`. Connection threads
 * remove themselves from `conns` under the state lock.
 */
#include "http/server.h"


#include <algorithm>
#include <thread>

#include "core/log.h"
#include "core/thread_guard.h"
#include "http/connection.h"
#include "platform/sockets.h"

namespace tess::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Programs we start (scripts, terminals, the restarted successor) must not inherit our
// sockets: a child that outlives us would keep the port taken.
void keepFromChildren(int fd) { keepSocketFromChildren(fd); }

// Descriptors kept back from the connection cap for everything else the program opens: the
// listening socket, log files, the pipes of running scripts, outgoing SSH and HTTP connections.
constexpr uint64_t kFileReserve = 64;
// A refused connection is held this long after its answer before it is closed.
constexpr auto kRefusedLinger = std::chrono::seconds(1);

// Content-Length 24 is the size of "503 Service Unavailable\n".
constexpr char kRefusedAnswer[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 24\r\nConnection: close\r\n\r\n503 Service Unavailable\n";

}  // namespace

// Halves what is left after the reserve and clamps it to 8..kDefaultMaxConnections: a limit of
// 1024 gives (1024-64)/2 = 480 before the upper clamp, a limit of 40 gives 0 and so 8. A zero
// limit takes the default.
int connectionCapFor(uint64_t fileLimit) {
  if (fileLimit == 0) return kDefaultMaxConnections;
  uint64_t avail = fileLimit > kFileReserve ? fileLimit - kFileReserve : 0;
  return static_cast<int>(
      std::clamp<uint64_t>(avail / 2, 8, static_cast<uint64_t>(kDefaultMaxConnections)));
}

// Splits at the last colon so a bracketed IPv6 host keeps its colons: "[::1]:8080" gives "::1" and
// 8080, ":80" an empty host. The port must be 1 to 5 digits, which keeps `stoul` from throwing,
// and at most 65535.
Result<std::pair<std::string, uint16_t>> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error("address " + addr + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("address " + addr + ": too many colons in address");
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    return Error("address " + addr + ": invalid port");
  return std::make_pair(host, static_cast<uint16_t>(std::stoul(port)));
}

Server::Server(Handler handler) : handler_(std::move(handler)) {}

// Closing first aborts connections, so waiting on their threads cannot hang on a live client.
Server::~Server() {
  close();
  connections_.wait();
}

Status Server::listen(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return Error("listen tcp " + addr + ": " + hp.error().message);
  auto [host, port] = *hp;
  boost::system::error_code ec;
  tcp::endpoint ep;
  // An empty host means every interface: IPv6 with v6_only off so IPv4 clients get in too, or
  // plain IPv4 when IPv6 cannot open.
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, port);
    } else {
      // A name is resolved; an IPv4 result is preferred, else the first one.
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty())
        return Error(
            "listen tcp " + addr + ": lookup " + host + ": " + (ec ? ec.message() : "no such host"),
            ec.value());
      ep = results.begin()->endpoint();
      for (const auto& r : results)
        if (r.endpoint().address().is_v4()) {
          ep = r.endpoint();
          break;
        }
    }
  }
  auto acc = std::make_unique<tcp::acceptor>(ioc_);
  auto fail = [&](const char* step) {
    return Error("listen tcp " + addr + ": " + step + ": " + ec.message(), ec.value());
  };
  acc->open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: every IPv4 interface instead.
    ep = tcp::endpoint(tcp::v4(), port);
    ec.clear();
    acc->open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  keepFromChildren(acc->native_handle());
  if (ep.protocol() == tcp::v6()) acc->set_option(asio::ip::v6_only(!host.empty()), ec);
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return fail("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Checked under the lock, so a `close` during setup wins and `acc` closes the new socket on
  // return.
  auto st = state_.lock();
  if (st->closed) return Error("http: Server closed");
  st->endpoint = acc->local_endpoint(ec);
  st->loopback = ep.address().is_loopback();
  st->acceptor = std::move(acc);
  cv_.notify_all();
  return {};
}

Status Server::serve() {
  tcp::acceptor* acc;
  {
    auto st = state_.lock();
    if (st->closed) return {};
    if (!st->acceptor) return Error("http: server is not listening");
    acc = st->acceptor.get();
  }
  auto backoff = std::chrono::milliseconds(0);
  int failedAccepts = 0;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ioc_);
    acc->accept(socket, ec);
    // Checked after every accept because `close` wakes a blocked one; a socket accepted just then
    // is dropped unserved.
    if (closed()) {
      closeRefused(true);
      return {};
    }
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends serving.
      int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EINTR) {
        closeRefused(true);
        // Backoff runs 5, 10, 20 … 640 ms, then 1000 ms each time. Held refusals are closed first
        // to return descriptors.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Logged once per spell: the retries of a long spell would fill the log.
        if (failedAccepts++ == 0)
          logLine("http: Accept error: " + ec.message() + "; retrying until it passes");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Error("accept: " + ec.message(), e);
    }
    if (failedAccepts > 0)
      logLine("http: accepting again after " + std::to_string(failedAccepts) + " failed attempts");
    failedAccepts = 0;
    backoff = std::chrono::milliseconds(0);
    // Refusals older than kRefusedLinger close only here, on a successful accept.
    closeRefused(false);
    // Read on each accept, so `setMaxConnections` takes effect at the next one.
    const int cap = state_.lock()->maxConnections;
    if (connections_.running() >= cap) {
      refuse(std::move(socket), cap);
      continue;
    }
    if (refusing_) {
      logLine("http: serving new connections again; " + std::to_string(refusedInBurst_) +
              " were refused");
      refusing_ = false;
    }
    startConnection(std::move(socket));
  }
}

void Server::setMaxConnections(int n) {
  state_.lock()->maxConnections = std::max(n, 1);
}

void Server::setAfterLargeBody(std::function<void()> fn) { afterLargeBody_ = std::move(fn); }

void Server::refuse(tcp::socket socket, int cap) {
  if (!refusing_) {
    refusing_ = true;
    refusedInBurst_ = 0;
    logLine("http: " + std::to_string(cap) +
            " connections are open, the most served at once; new ones are answered 503 "
            "until some close");
  }
  ++refusedInBurst_;
  keepFromChildren(socket.native_handle());
  // A fresh socket's send buffer is empty, so the short answer goes out without blocking.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(boost::asio::buffer(kRefusedAnswer, sizeof kRefusedAnswer - 1), ec);
  // Ends the answer while the socket stays open for `dropRefused` to drain.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // A cap of 100 holds at most 25; a cap of 8 still holds 4. Past that the oldest closes at once.
  refused_.emplace_back(std::move(socket), std::chrono::steady_clock::now());
  // The held sockets count against the descriptors too: at most a quarter of the cap.
  if (refused_.size() > static_cast<size_t>(std::max(cap / 4, 4))) dropRefused();
}

void Server::dropRefused() {
  // Reading what the client sent keeps the close from turning into a reset.
  char scratch[4096];
  tcp::socket& socket = refused_.front().first;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  // Reads until nothing is waiting, the peer closed, or a read fails; popping then closes the
  // socket.
  while (!ec && socket.read_some(boost::asio::buffer(scratch), ec) > 0) {
  }
  refused_.pop_front();
}

void Server::closeRefused(bool all) {
  auto now = std::chrono::steady_clock::now();
  while (!refused_.empty() && (all || now - refused_.front().second >= kRefusedLinger))
    dropRefused();
}

Status Server::listenAndServe(const std::string& addr) {
  TESS_TRY(listen(addr));
  return serve();
}

void Server::startConnection(tcp::socket socket) {
  keepFromChildren(socket.native_handle());
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  std::unique_ptr<Connection> conn;
  {
    auto st = state_.lock();
    if (st->closed) return;
    // Added under the lock `close` takes, so a close aborts every connection registered before it
    // set `closed`.
    conn = std::make_unique<Connection>(std::move(socket), handler_, st->loopback, afterLargeBody_);
    st->conns.insert(conn.get());
  }
  Connection* c = conn.get();
  // The thread owns the Connection once started; if `spawn` fails, `conn` still owns it and frees
  // it on return, after it leaves `conns`.
  bool started = connections_.spawn("http: connection", [this, c] {
    std::unique_ptr<Connection> owned(c);
    guardThread("http: connection", [&] { owned->run(); });
    // Under the lock, so that close() never aborts a connection being destroyed.
    auto st = state_.lock();
    st->conns.erase(c);
    owned.reset();
  });
  if (started) {
    (void)conn.release();
    return;
  }
  logLine("http: cannot start a connection thread");
  state_.lock()->conns.erase(c);
}

void Server::close() {
  auto st = state_.lock();
  if (st->closed) return;
  st->closed = true;
  if (st->acceptor) {
    wakeBlockedAccept(static_cast<int>(st->acceptor->native_handle()));
  }
  for (Connection* c : st->conns) c->abort();
  cv_.notify_all();
}

bool Server::closed() const { return state_.lock()->closed; }

std::optional<tcp::endpoint> Server::endpoint() const { return state_.lock()->endpoint; }

std::optional<tcp::endpoint> Server::waitListening(std::chrono::milliseconds timeout) const {
  auto st = state_.lock();
  // Ends once an endpoint is published or the server closes; after a timeout the endpoint may be
  // empty.
  cv_.wait_for(st.unique_lock(), timeout, [&] { return st->endpoint.has_value() || st->closed; });
  return st->endpoint;
}

int Server::activeConnections() const {
  return connections_.running();
}

}  // namespace tess::http
