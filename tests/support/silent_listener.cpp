/*
 * A loopback listener whose thread polls the socket and a wake pipe; accepted connections are kept
 * open and never read or written, counted under mu_ and announced on cv_. The destructor writes
 * one byte to the pipe to end the loop, joins the thread, then closes every held connection and
 * descriptor.
 */
#include "support/silent_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tess::test {

SilentListener::SilentListener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a fixed port still in TIME_WAIT be bound again.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  thread_ = std::thread([this] { loop(); });
}

SilentListener::~SilentListener() {
  if (fd_ < 0) return;
  char c = 'x';
  (void)!write(wakeWrite_, &c, 1);
  thread_.join();
  release();
  close(fd_);
  close(wakeRead_);
  close(wakeWrite_);
}

void SilentListener::loop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // Poll errors such as an interrupting signal are retried.
    if (poll(p, 2, -1) < 0) continue;
    // A readable wake pipe ends the loop even when connections are pending.
    if (p[1].revents) return;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard lock(mu_);
    ++accepted_;
    // After release a connection is still counted in accepted_ but closed at once.
    if (released_) {
      close(c);
      continue;
    }
    held_.push_back(c);
    // High-water mark: it keeps its peak after release clears held_.
    maxHeld_ = std::max(maxHeld_, static_cast<int>(held_.size()));
    cv_.notify_all();
  }
}

bool SilentListener::waitHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // An `n` of 0 or less is met at once.
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(held_.size()) >= n; });
}

void SilentListener::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  for (int c : held_) close(c);
  held_.clear();
}

int SilentListener::accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

int SilentListener::maxHeld() {
  std::lock_guard lock(mu_);
  return maxHeld_;
}

}  // namespace tess::test
