#include "net/ssh_dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
int connectOne(const addrinfo* ai, Clock::time_point deadline, const DialCancel* cancel) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {cancel ? cancel->waitFd() : -1, POLLIN, 0}};
    int n;
    do {
      n = poll(p, 2, remainingMs(deadline));
    } while (n < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (cancel && cancel->canceled())
      soerr = ECANCELED;
    else if (n == 0)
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

void closePipe(int& r, int& w) {
  if (r >= 0) close(r);
  if (w >= 0) close(w);
  r = w = -1;
}

}  // namespace

DialCancel::DialCancel() {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = p[0];
    write_ = p[1];
  }
}

DialCancel::~DialCancel() { closePipe(read_, write_); }

void DialCancel::Cancel() {
  if (canceled_.exchange(true)) return;
  char b = 1;
  // The byte is never read, so the descriptor stays readable for every later wait.
  [[maybe_unused]] ssize_t n = write(write_, &b, 1);
}

bool DialCancel::canceled() const { return canceled_.load(); }

bool DialCancel::sleepFor(std::chrono::milliseconds d) const {
  const auto until = Clock::now() + d;
  while (!canceled()) {
    int left = remainingMs(until);
    if (left == 0) return true;
    pollfd p{read_, POLLIN, 0};
    poll(&p, read_ >= 0 ? 1 : 0, left);
  }
  return false;
}

Result<int> dialTcp(const std::string& addr, int port, Clock::time_point deadline,
                    const DialCancel* cancel) {
  if (cancel && cancel->canceled()) return Error(std::strerror(ECANCELED), ECANCELED);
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
    fd = connectOne(ai, deadline, cancel);
    if (fd < 0) lastErr = errno;
    if (lastErr == ECANCELED) break;
  }
  freeaddrinfo(list);
  if (fd < 0) return Error(std::strerror(lastErr), lastErr);
  return fd;
}

SetupDeadline::SetupDeadline(int fd, Clock::time_point deadline, const DialCancel* cancel) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    stopRead_ = p[0];
    stopWrite_ = p[1];
  }
  thread_ = std::thread([this, fd, deadline, cancel] {
    guardThread("ssh setup deadline", [&] {
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stopped_) return;
          if (cancel && cancel->canceled()) {
            canceled_ = true;
            break;
          }
        }
        int left = remainingMs(deadline);
        if (left == 0) {
          std::lock_guard lock(mu_);
          if (stopped_) return;
          fired_ = true;
          break;
        }
        pollfd p[2] = {{stopRead_, POLLIN, 0}, {cancel ? cancel->waitFd() : -1, POLLIN, 0}};
        // Without the pipe, stop() is noticed by looking again every 50 ms.
        poll(p, 2, stopRead_ >= 0 ? left : std::min(left, 50));
      }
      shutdown(fd, SHUT_RDWR);
    });
  });
}

SetupDeadline::~SetupDeadline() {
  stop();
  closePipe(stopRead_, stopWrite_);
}

void SetupDeadline::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  char b = 1;
  [[maybe_unused]] ssize_t n = write(stopWrite_, &b, 1);
  if (thread_.joinable()) thread_.join();
}

bool SetupDeadline::fired() {
  std::lock_guard lock(mu_);
  return fired_;
}

bool SetupDeadline::canceled() {
  std::lock_guard lock(mu_);
  return canceled_;
}

}  // namespace tess
