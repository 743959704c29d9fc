#include "net/service_probe.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/detached_thread.h"
#include "core/result.h"
#include "core/thread_guard.h"
#include "net/http_client.h"
#include "platform/sockets.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

enum class NetKind { Tcp, Udp };

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// "127.0.0.1:80" or "[::1]:80" for a resolved address, as the error texts name it.
std::string endpointText(const Endpoint& ep) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ep.family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ep.addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ep.addr);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

// getaddrinfo has no time limit of its own, so it runs on a thread of its own and the probe
// stops waiting at the deadline; a late lookup finishes into the shared state and is dropped.
Result<std::vector<Endpoint>> resolve(const std::string& host, int64_t port, NetKind kind,
                                      Clock::time_point deadline) {
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Endpoint> eps;
  };
  auto lk = std::make_shared<Lookup>();
  startDetachedThread([lk, host, port, kind] {
    guardThread("name lookup", [&] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = kind == NetKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      std::string service = std::to_string(port);
      int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      std::vector<Endpoint> eps;
      for (addrinfo* ai = rc == 0 ? list : nullptr; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint ep;
        std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
        ep.len = ai->ai_addrlen;
        ep.family = ai->ai_family;
        eps.push_back(ep);
      }
      if (list) freeaddrinfo(list);
      std::lock_guard lock(lk->mu);
      lk->rc = rc;
      lk->eps = std::move(eps);
      lk->done = true;
      lk->cv.notify_all();
    });
  });
  std::unique_lock lock(lk->mu);
  if (!lk->cv.wait_until(lock, deadline, [&] { return lk->done; }))
    return Error("lookup " + host + ": i/o timeout", ETIMEDOUT);
  if (lk->rc != 0) return Error("lookup " + host + ": " + resolveErrorText(lk->rc));
  if (lk->eps.empty()) return Error("lookup " + host + ": no such host");
  return std::move(lk->eps);
}

// One connect to `ep`; errno-style code, 0 on success. The socket is closed again at once.
int connectOnce(const Endpoint& ep, NetKind kind, Clock::time_point deadline) {
  int type = kind == NetKind::Udp ? SOCK_DGRAM : SOCK_STREAM;
  int fd = openSocket(ep.family, type, 0);
  if (fd < 0) return lastSocketError();
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0) {
    err = lastSocketError();
    if (err == EINPROGRESS) {
      SocketWait w;
      w.fd = fd;
      w.writable = true;
      int n = pollSockets(&w, 1, remainingMs(deadline));
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0) {
        err = lastSocketError();
      } else {
        err = pendingSocketError(fd);
      }
    }
  }
  closeSocket(fd);
  return err;
}

// Connects to host:port within the deadline, trying each address the name gives in turn;
// the error text names the network, the address and the cause, as "dial tcp 127.0.0.1:1:
// connect: Connection refused".
Status dial(NetKind kind, const std::string& host, int64_t port, Clock::time_point deadline) {
  std::string net = kind == NetKind::Udp ? "udp" : "tcp";
  Result<std::vector<Endpoint>> eps = resolve(host, port, kind, deadline);
  if (!eps) return eps.error().wrap("dial " + net + ": ");
  Error first;
  bool failed = false;
  for (const Endpoint& ep : *eps) {
    int err = remainingMs(deadline) > 0 ? connectOnce(ep, kind, deadline) : ETIMEDOUT;
    if (err == 0) return {};
    if (!failed) {
      std::string cause =
          err == ETIMEDOUT ? "i/o timeout" : "connect: " + socketErrorText(err);
      first = Error("dial " + net + " " + endpointText(ep) + ": " + cause, err);
      failed = true;
    }
  }
  return first;
}

ServiceProbe probeHTTP(const ServiceTarget& svc, std::chrono::milliseconds limit) {
  HttpRequest req;
  req.url = svc.url;
  req.timeout = limit;
  req.redirects = Redirects::DontFollow;
  req.maxBodyBytes = 0;  // the status is the answer; the body stays unread
  HttpClient client;
  HttpResult r = client.send(req);
  ServiceProbe out;
  if (!r.ok()) {
    out.detail = r.netError().message;
    return out;
  }
  out.ok = r->status < 500;
  out.detail = "HTTP " + std::to_string(r->status);
  return out;
}

}  // namespace

ServiceProbe probeServiceReach(const ServiceTarget& svc, std::chrono::milliseconds limit) {
  Clock::time_point start = Clock::now();
  ServiceProbe out;
  if (svc.protocol == "http" || svc.protocol == "https") {
    out = probeHTTP(svc, limit);
  } else if (svc.port == 0) {
    out.detail = "未配置端口，无法探测";
  } else {
    NetKind kind = svc.protocol == "udp" ? NetKind::Udp : NetKind::Tcp;
    Status st = dial(kind, svc.host, svc.port, start + limit);
    out.ok = st.ok();
    if (!st.ok()) {
      out.detail = st.error().message;
    } else {
      out.detail = kind == NetKind::Udp ? "UDP 路由可达（无连接协议，仅供参考）" : "连接成功";
    }
  }
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return out;
}

}  // namespace tess
