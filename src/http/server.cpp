#include "http/server.h"


#include <thread>

#include "core/log.h"
#include "http/connection.h"
#include "platform/sockets.h"

namespace tess::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Programs we start (scripts, terminals, the restarted successor) must not inherit our
// sockets: a child that outlives us would keep the port taken.
void keepFromChildren(int fd) { keepSocketFromChildren(fd); }

}  // namespace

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

Server::~Server() {
  close();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_ == 0; });
}

Status Server::listen(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return Error("listen tcp " + addr + ": " + hp.error().message);
  auto [host, port] = *hp;
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, port);
    } else {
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
  std::lock_guard lock(mu_);
  if (closed_) return Error("http: Server closed");
  endpoint_ = acc->local_endpoint(ec);
  loopback_ = ep.address().is_loopback();
  acceptor_ = std::move(acc);
  cv_.notify_all();
  return {};
}

Status Server::serve() {
  tcp::acceptor* acc;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    if (!acceptor_) return Error("http: server is not listening");
    acc = acceptor_.get();
  }
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(ioc_);
    acc->accept(socket, ec);
    if (closed()) return {};
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends serving.
      int e = ec.value();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EINTR) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logLine("http: Accept error: " + ec.message() + "; retrying in " +
                std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Error("accept: " + ec.message(), e);
    }
    backoff = std::chrono::milliseconds(0);
    startConnection(std::move(socket));
  }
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
  auto conn = std::make_unique<Connection>(std::move(socket), handler_, loopback_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    conns_.insert(conn.get());
    ++active_;
  }
  try {
    std::thread([this, c = conn.get()] {
      std::unique_ptr<Connection> owned(c);
      owned->run();
      std::lock_guard lock(mu_);
      conns_.erase(c);
      // The destructor runs under the lock so that the Server outlives every connection.
      owned.reset();
      --active_;
      cv_.notify_all();
    }).detach();
    conn.release();
  } catch (const std::system_error& e) {
    logLine(std::string("http: cannot start a connection thread: ") + e.what());
    std::lock_guard lock(mu_);
    conns_.erase(conn.get());
    --active_;
    cv_.notify_all();
  }
}

void Server::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (acceptor_) {
    wakeBlockedAccept(static_cast<int>(acceptor_->native_handle()));
  }
  for (Connection* c : conns_) c->abort();
  cv_.notify_all();
}

bool Server::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<tcp::endpoint> Server::endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

std::optional<tcp::endpoint> Server::waitListening(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return endpoint_.has_value() || closed_; });
  return endpoint_;
}

int Server::activeConnections() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace tess::http
