#pragma once

// Sockets in one form on every system. Socket descriptors are ints everywhere: on Windows a
// socket is a kernel handle, and handle values fit in 32 bits. Error codes are errno values
// (EINPROGRESS, ECONNREFUSED, ETIMEDOUT, ...) on Windows too.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <string>

#include "core/result.h"
#include "platform/wake_pipe.h"

namespace tess {

/// A new socket, non-blocking and not inherited by child processes; -1 on failure, with the
/// cause in lastSocketError().
int openSocket(int family, int type, int protocol);
/// Closes a socket; a negative value is ignored.
void closeSocket(int fd);
/// The errno-style code of the last failed socket call on this thread.
int lastSocketError();
/// The errno-style code of a failed non-blocking connect (SO_ERROR); 0 when it succeeded.
int pendingSocketError(int fd);
/// The text of an errno-style code from lastSocketError() ("Connection refused").
std::string socketErrorText(int code);
/// The text of a getaddrinfo() result code.
std::string resolveErrorText(int code);
/// Makes a socket blocking or non-blocking.
void setSocketBlocking(int fd, bool blocking);
/// Keeps a socket from being inherited by child processes.
void keepSocketFromChildren(int fd);
/// Shuts both directions of a socket down, which wakes every thread blocked on it.
void shutdownSocket(int fd);
/// Wakes a thread blocked in accept() on the listening socket `fd`; the accept may return an
/// error or a connection to be dropped.
void wakeBlockedAccept(int fd);
/// A second descriptor of the same socket (closed with closeSocket); -1 on failure.
int duplicateSocket(int fd);
/// True when `fd` still names the socket that `ref` duplicates.
bool sameSocket(int fd, int ref);
/// Makes a write to a socket the peer closed fail with an error instead of ending the process.
void ignoreBrokenPipes();

/// One entry of pollSockets(); a negative descriptor is skipped.
struct SocketWait {
  int fd = -1;
  bool readable = false;  // asked: readable; answered: readable or closed
  bool writable = false;  // asked: writable; answered: writable or failed
  bool ready = false;     // answered: something asked for (or an error) happened
};
/// Waits up to `timeoutMs` (-1: no limit) for the asked events; the count of ready entries,
/// 0 on time-out, -1 on failure.
int pollSockets(SocketWait* waits, size_t n, int timeoutMs);
/// The wait left until `deadline` for pollSockets(), 0 once it passed; rounded up, so that a
/// wait that times out has really reached the deadline.
inline int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

/// Whether the peer of a connected socket has gone (closed or reset), waiting up to
/// `timeoutMs` for that. Data the peer sent and nobody read yet is left in place and does not
/// count as a hang-up.
bool peerHungUp(int fd, int timeoutMs);

/// Two connected stream sockets of this process, blocking and kept from children: a Unix socket
/// pair on Linux, a loopback TCP pair on Windows. False (with the cause in lastSocketError())
/// when they could not be made.
bool localSocketPair(int fds[2]);
/// Sends up to `n` bytes without raising SIGPIPE; the count sent, or -1 (lastSocketError()).
long sendSome(int fd, const char* data, size_t n);
/// Receives up to `n` bytes; the count, 0 at the peer's end of data, or -1 (lastSocketError()).
long recvSome(int fd, char* buf, size_t n);
/// Stops sending on a connected socket: the peer reads its end of data.
void shutdownSending(int fd);

/// Where the SSH agent of this session listens: SSH_AUTH_SOCK, else on Windows the OpenSSH
/// agent's pipe; "" when there is none.
std::string defaultAgentSocket();
/// Checks that an SSH agent answers at `path`; the error says why not.
Status checkAgentSocket(const std::string& path);

}  // namespace tess
