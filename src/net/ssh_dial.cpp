/*
 * Dials TCP for an SSH set-up, and guards a socket so that a passed deadline or a cancel shuts it
 * down. dialTcp resolves the name and tries each address in turn with connectOne, stopping at the
 * first success, a cancel or the deadline. SetupDeadline runs a watch thread that waits on its own
 * wake pipe and the cancel descriptor. stop() sets stopped_ under mu_ before waking the thread,
 * and the thread checks stopped_ under the same lock before it records fired_ or canceled_, so a
 * stop() that comes first means the socket is left alone.
 */
#include "net/ssh_dial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/thread_guard.h"
#include "platform/sockets.h"

namespace tess {
namespace {

using Clock = std::chrono::steady_clock;

// One non-blocking connect attempt; returns the connected socket or -1 with errno set.
int connectOne(const addrinfo* ai, Clock::time_point deadline, const std::stop_token& cancel,
               int cancelFd) {
  int fd = openSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd < 0) {
    errno = lastSocketError();
    return -1;
  }
  if (connect(fd, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen)) != 0) {
    int e = lastSocketError();
    if (e != EINPROGRESS) {
      closeSocket(fd);
      errno = e;
      return -1;
    }
    // EINPROGRESS: the connect is still under way, so wait until the socket is writable or the
    // cancel descriptor wakes the wait.
    SocketWait w[2];
    w[0].fd = fd;
    w[0].writable = true;
    w[1].fd = cancelFd;
    w[1].readable = true;
    int n = pollSockets(w, 2, remainingMs(deadline));
    int soerr = 0;
    // The stop request is checked first, so a cancel reports ECANCELED even when the poll also saw
    // the connect finish.
    if (cancel.stop_requested())
      soerr = ECANCELED;
    else if (n == 0)
      soerr = ETIMEDOUT;
    else if (n < 0)
      soerr = lastSocketError();
    else
      soerr = pendingSocketError(fd);
    if (soerr != 0) {
      closeSocket(fd);
      errno = soerr;
      return -1;
    }
  }
  // The connect was started non-blocking, but the caller receives a blocking socket.
  setSocketBlocking(fd, true);
  return fd;
}

}  // namespace

Result<int> dialTcp(const std::string& addr, int port, Clock::time_point deadline,
                    const std::stop_token& cancel) {
  if (cancel.stop_requested()) return Error(socketErrorText(ECANCELED), ECANCELED);
  std::string host = addr;
  // "[::1]" becomes "::1"; "[]" has size 2 and is left unchanged.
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
  if (rc != 0) return Error("无法解析主机名: " + resolveErrorText(rc));

  StopWaitFd cancelWait(cancel);
  int lastErr = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    // A deadline that passed between addresses gives ETIMEDOUT instead of starting another
    // attempt.
    if (remainingMs(deadline) == 0) {
      lastErr = ETIMEDOUT;
      break;
    }
    fd = connectOne(ai, deadline, cancel, cancelWait.fd());
    if (fd < 0) lastErr = errno;
    // Other failures move on to the next address; the error returned is the one from the last
    // address tried.
    if (lastErr == ECANCELED) break;
  }
  freeaddrinfo(list);
  if (fd < 0) return Error(socketErrorText(lastErr), lastErr);
  return fd;
}

SetupDeadline::SetupDeadline(int fd, Clock::time_point deadline, const std::stop_token& cancel) {
  thread_ = std::thread([this, fd, deadline, cancel] {
    guardThread("ssh setup deadline", [&] {
      StopWaitFd cancelWait(cancel);
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stopped_) return;
          if (cancel.stop_requested()) {
            canceled_ = true;
            break;
          }
        }
        int left = remainingMs(deadline);
        if (left == 0) {
          std::lock_guard lock(mu_);
          // A stop() that already set stopped_ takes precedence over the deadline, so fired_ stays
          // false.
          if (stopped_) return;
          fired_ = true;
          break;
        }
        SocketWait w[2];
        w[0].fd = stop_.readFd();
        w[0].readable = true;
        w[1].fd = cancelWait.fd();
        w[1].readable = true;
        // Without the wake-up channel, stop() is noticed by looking again every 50 ms.
        pollSockets(w, 2, stop_.readFd() >= 0 ? left : std::min(left, 50));
      }
      // Only reached through a break, that is, a cancel or the deadline.
      shutdownSocket(fd);
    });
  });
}

SetupDeadline::~SetupDeadline() {
  stop();
}

void SetupDeadline::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_.signal();
  // The join keeps the thread from outliving mu_ and stop_. A second call finds the thread no
  // longer joinable.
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
