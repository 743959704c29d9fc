#include "net/ssh_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/thread_guard.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One non-blocking connect attempt; returns the connected socket or -1 with errno set.
int connectOne(const addrinfo* ai, Clock::time_point deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, remainingMs(deadline));
    } while (n < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n == 0)
      soerr = ETIMEDOUT;
    else if (n < 0)
      soerr = errno;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
      soerr = errno;
    if (soerr != 0) {
      close(fd);
      errno = soerr;
      return -1;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<int> dialTcp(const std::string& addr, int port, Clock::time_point deadline) {
  std::string host = addr;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Error(std::string("无法解析主机名: ") + gai_strerror(rc));

  int lastErr = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    if (remainingMs(deadline) == 0) {
      lastErr = ETIMEDOUT;
      break;
    }
    fd = connectOne(ai, deadline);
    if (fd < 0) lastErr = errno;
  }
  freeaddrinfo(list);
  if (fd < 0) return Error(std::strerror(lastErr), lastErr);
  return fd;
}

SetupDeadline::SetupDeadline(int fd, Clock::time_point deadline) {
  thread_ = std::thread([this, fd, deadline] {
    guardThread("ssh setup deadline", [&] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [this] { return done_; })) {
        fired_ = true;
        shutdown(fd, SHUT_RDWR);
      }
    });
  });
}

SetupDeadline::~SetupDeadline() { stop(); }

void SetupDeadline::stop() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SetupDeadline::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

}  // namespace tess
