/*
 * Linux forms of the socket helpers. New descriptors are close-on-exec and usually non-blocking,
 * and errors come from errno and are turned into text. poll backs both the multi-socket readiness
 * wait and the hang-up check. WakePipe is a self-pipe that a poll loop can watch: signal writes a
 * byte and drain empties it. The file also checks the SSH agent socket that the environment names.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/sockets.h"

namespace tess {

int openSocket(int family, int type, int protocol) {
  // Both flags are set atomically at creation, so a child spawned meanwhile never inherits the
  // socket, and no call on it blocks until setSocketBlocking changes that.
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

void closeSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

// Socket calls report through errno here, so it must be read before any other call can overwrite
// it.
int lastSocketError() { return errno; }

// After a non-blocking connect turns writable, SO_ERROR holds its outcome (0 on success), and
// reading it clears it. If getsockopt itself fails, its own errno is returned.
int pendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::string socketErrorText(int code) { return std::strerror(code); }

// getaddrinfo codes are a numbering separate from errno, so they need gai_strerror rather than
// strerror.
std::string resolveErrorText(int code) { return ::gai_strerror(code); }

void setSocketBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// Adds FD_CLOEXEC to an existing descriptor and keeps its other descriptor flags.
void keepSocketFromChildren(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

// shutdown() wakes a thread blocked in accept(); close() alone would not.
void wakeBlockedAccept(int fd) { ::shutdown(fd, SHUT_RDWR); }

// The copy takes the lowest free number and is close-on-exec; both numbers share one open socket.
int duplicateSocket(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// Two descriptors are the same socket when device and inode match, which holds across duplicates.
// A negative or unreadable descriptor gives false.
bool sameSocket(int fd, int ref) {
  struct stat a {
  }, b{};
  if (fd < 0 || ref < 0 || ::fstat(fd, &a) != 0 || ::fstat(ref, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void ignoreBrokenPipes() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls act once, so a handler installed after the first
  // call is never touched.
  std::call_once(once, [] {
    struct sigaction old {};
    // A handler someone else installed is left alone.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }
  });
}

int pollSockets(SocketWait* waits, size_t n, int timeoutMs) {
  std::vector<pollfd> fds(n);
  for (size_t i = 0; i < n; ++i) {
    fds[i].fd = waits[i].fd;
    fds[i].events = static_cast<short>((waits[i].readable ? POLLIN : 0) |
                                       (waits[i].writable ? POLLOUT : 0));
  }
  int r;
  do {
    // EINTR restarts with the full timeout, so signals can stretch the total wait.
    r = ::poll(fds.data(), n, timeoutMs);
  } while (r < 0 && errno == EINTR);
  for (size_t i = 0; i < n; ++i) {
    // On a timeout (0) or a failure (-1), revents are ignored and every entry comes back not
    // ready.
    const short ev = r > 0 ? fds[i].revents : 0;
    // An error or hang-up keeps each requested direction set, so the caller's next read or write
    // sees the error or the end of stream. For example, a wait asking readable only that gets
    // POLLHUP ends with readable true, writable false and ready true.
    const bool failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    waits[i].readable = waits[i].readable && ((ev & POLLIN) != 0 || failed);
    waits[i].writable = waits[i].writable && ((ev & POLLOUT) != 0 || failed);
    waits[i].ready = ev != 0;
  }
  return r;
}

bool peerHungUp(int fd, int timeoutMs) {
  // Only the hang-up is asked for: data of a pipelined request must not look like an event.
  pollfd pfd{fd, POLLRDHUP, 0};
  int n = ::poll(&pfd, 1, timeoutMs);
  // POLLRDHUP reports that the peer shut down its sending side. A timeout or a poll failure gives
  // false.
  return n > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

WakePipe::WakePipe() {
  int p[2];
  // If pipe2 fails, signal and drain do nothing, since both check for a negative end.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_ = p[0];
    write_ = p[1];
  }
}

WakePipe::~WakePipe() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

// The write end is non-blocking, so writing to a full pipe fails at once instead of stalling the
// caller.
void WakePipe::signal() {
  if (write_ < 0) return;
  char b = 1;
  // A full pipe already guarantees a wake-up, so a failed write needs no handling.
  [[maybe_unused]] ssize_t n = ::write(write_, &b, 1);
}

void WakePipe::drain() {
  char buf[64];
  // Reads until the non-blocking pipe is empty, so the next poll blocks again; any number of
  // signals collapse into one wake-up.
  while (read_ >= 0 && ::read(read_, buf, sizeof buf) > 0) {
  }
}

bool localSocketPair(int fds[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
}

// MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. The result is -1 on
// error, otherwise the bytes sent, which may be fewer than n.
long sendSome(int fd, const char* data, size_t n) { return ::send(fd, data, n, MSG_NOSIGNAL); }

// A result of 0 means the peer closed its side.
long recvSome(int fd, char* buf, size_t n) { return ::recv(fd, buf, n, 0); }

// Half-close: the peer sees end of stream while this side can still read.
void shutdownSending(int fd) { ::shutdown(fd, SHUT_WR); }

std::string defaultAgentSocket() {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  return env ? env : "";
}

Status checkAgentSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, which the zeroed addr supplies after memcpy, so a
  // path as long as sun_path is refused.
  if (path.size() >= sizeof addr.sun_path) return Error("SSH 代理地址过长: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("无法连接 SSH 代理 " + path + ": " + std::strerror(errno), errno);
  // A blocking connect that only proves something listens at the path; the socket is closed right
  // away.
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is saved because close may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error("无法连接 SSH 代理 " + path + ": " + std::strerror(err), err);
  return Status{};
}

}  // namespace tess
