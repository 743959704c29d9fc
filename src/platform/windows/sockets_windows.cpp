#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sockets.h"
#include "platform/windows/win_text.h"

namespace tess {
namespace {

// Winsock needs starting once per process before its first call; the program links this file
// whenever it uses a socket, so starting here, before main, covers every caller.
struct WinsockStart {
  WinsockStart() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsockStart;

SOCKET handle(int fd) { return static_cast<SOCKET>(static_cast<intptr_t>(fd)); }

int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAENOTCONN: return ENOTCONN;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEINTR: return EINTR;
    case WSAEACCES: return EACCES;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEINVAL: return EINVAL;
    default: return EIO;
  }
}

}  // namespace

int openSocket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return static_cast<int>(s);
}

void closeSocket(int fd) {
  if (fd >= 0) ::closesocket(handle(fd));
}

int lastSocketError() { return errnoOf(::WSAGetLastError()); }

int pendingSocketError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(handle(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return lastSocketError();
  return err == 0 ? 0 : errnoOf(err);
}

std::string socketErrorText(int code) {
  // The C library of Windows has no texts for the socket codes; these are the POSIX ones.
  switch (code) {
    case ECONNREFUSED: return "Connection refused";
    case ECONNRESET: return "Connection reset by peer";
    case ECONNABORTED: return "Software caused connection abort";
    case ETIMEDOUT: return "Connection timed out";
    case EHOSTUNREACH: return "No route to host";
    case ENETUNREACH: return "Network is unreachable";
    case ENETDOWN: return "Network is down";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    case ECANCELED: return "Operation canceled";
    case EINPROGRESS: return "Operation now in progress";
    case ENOTCONN: return "Transport endpoint is not connected";
    default: return std::strerror(code);
  }
}

std::string resolveErrorText(int code) { return win::narrow(::gai_strerrorW(code)); }

void setSocketBlocking(int fd, bool blocking) {
  u_long on = blocking ? 0 : 1;
  ::ioctlsocket(handle(fd), FIONBIO, &on);
}

void keepSocketFromChildren(int fd) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle(fd)), HANDLE_FLAG_INHERIT, 0);
}

void shutdownSocket(int fd) { ::shutdown(handle(fd), SD_BOTH); }

void wakeBlockedAccept(int fd) {
  // Windows does not wake accept() for a shutdown of the listening socket: a connection of
  // our own to it does.
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (::getsockname(handle(fd), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  }
  SOCKET s = ::WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), len);
  ::closesocket(s);
}

int duplicateSocket(int fd) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(handle(fd), ::GetCurrentProcessId(), &info) != 0) return -1;
  SOCKET s = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

bool sameSocket(int fd, int ref) {
  // A duplicate is another handle, so the two are compared by their connection: while `ref`
  // keeps the socket open, no other socket can have the same pair of addresses.
  if (fd < 0 || ref < 0) return false;
  sockaddr_storage a{}, b{}, pa{}, pb{};
  int la = sizeof a, lb = sizeof b, lpa = sizeof pa, lpb = sizeof pb;
  if (::getsockname(handle(fd), reinterpret_cast<sockaddr*>(&a), &la) != 0 ||
      ::getsockname(handle(ref), reinterpret_cast<sockaddr*>(&b), &lb) != 0 ||
      ::getpeername(handle(fd), reinterpret_cast<sockaddr*>(&pa), &lpa) != 0 ||
      ::getpeername(handle(ref), reinterpret_cast<sockaddr*>(&pb), &lpb) != 0)
    return false;
  return la == lb && lpa == lpb && std::memcmp(&a, &b, static_cast<size_t>(la)) == 0 &&
         std::memcmp(&pa, &pb, static_cast<size_t>(lpa)) == 0;
}

// Windows has no SIGPIPE: a write to a closed socket fails with an error already.
void ignoreBrokenPipes() {}

int pollSockets(SocketWait* waits, size_t n, int timeoutMs) {
  // WSAPoll refuses an invalid socket, so the skipped entries are left out of the call.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  for (size_t i = 0; i < n; ++i) {
    if (waits[i].fd < 0) continue;
    WSAPOLLFD p{};
    p.fd = handle(waits[i].fd);
    p.events = static_cast<short>((waits[i].readable ? POLLRDNORM : 0) |
                                  (waits[i].writable ? POLLWRNORM : 0));
    fds.push_back(p);
    index.push_back(i);
  }
  for (size_t i = 0; i < n; ++i) waits[i].ready = false;
  int r = fds.empty() ? (::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)), 0)
                      : ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  for (size_t i = 0; i < n; ++i) {
    if (waits[i].fd < 0) waits[i].readable = waits[i].writable = false;
  }
  for (size_t k = 0; k < fds.size(); ++k) {
    SocketWait& w = waits[index[k]];
    const short ev = r > 0 ? fds[k].revents : 0;
    const bool failed = (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    w.readable = w.readable && ((ev & POLLRDNORM) != 0 || failed);
    w.writable = w.writable && ((ev & POLLWRNORM) != 0 || failed);
    w.ready = ev != 0;
  }
  return r == SOCKET_ERROR ? -1 : r;
}

bool peerHungUp(int fd, int timeoutMs) {
  // Windows reports no hang-up apart from readability: the socket is readable, and a peek
  // finds the end of the stream or a reset. Unread data of a pipelined request is readable
  // too; then the peek finds bytes, and the wait is spent without looking again, so that the
  // caller does not spin.
  WSAPOLLFD p{};
  p.fd = handle(fd);
  p.events = POLLRDNORM;
  const DWORD start = ::GetTickCount();
  int n = ::WSAPoll(&p, 1, timeoutMs);
  if (n <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char b;
  int got = ::recv(handle(fd), &b, 1, MSG_PEEK);
  if (got == 0) return true;
  if (got == SOCKET_ERROR) {
    int e = ::WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return true;
  }
  const DWORD spent = ::GetTickCount() - start;
  if (timeoutMs > 0 && spent < static_cast<DWORD>(timeoutMs)) ::Sleep(timeoutMs - spent);
  return false;
}

WakePipe::WakePipe() {
  // WSAPoll waits on sockets only, so the wake-up channel is a connected pair on loopback.
  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      ::listen(listener, 1) == 0) {
    a = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (a != INVALID_SOCKET &&
        ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      b = ::accept(listener, nullptr, nullptr);
    }
  }
  ::closesocket(listener);
  if (a == INVALID_SOCKET || b == INVALID_SOCKET) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    return;
  }
  keepSocketFromChildren(static_cast<int>(b));
  u_long on = 1;
  ::ioctlsocket(a, FIONBIO, &on);
  ::ioctlsocket(b, FIONBIO, &on);
  write_ = static_cast<int>(a);
  read_ = static_cast<int>(b);
}

WakePipe::~WakePipe() {
  closeSocket(read_);
  closeSocket(write_);
}

void WakePipe::signal() {
  if (write_ < 0) return;
  char b = 1;
  // A full buffer already guarantees a wake-up, so a failed send needs no handling.
  ::send(handle(write_), &b, 1, 0);
}

void WakePipe::drain() {
  char buf[64];
  while (read_ >= 0 && ::recv(handle(read_), buf, sizeof buf, 0) > 0) {
  }
}

bool localSocketPair(int fds[2]) {
  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      ::listen(listener, 1) == 0) {
    a = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (a != INVALID_SOCKET && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      b = ::accept(listener, nullptr, nullptr);
    }
  }
  ::closesocket(listener);
  if (a == INVALID_SOCKET || b == INVALID_SOCKET) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    return false;
  }
  keepSocketFromChildren(static_cast<int>(b));
  fds[0] = static_cast<int>(a);
  fds[1] = static_cast<int>(b);
  return true;
}

long sendSome(int fd, const char* data, size_t n) {
  int r = ::send(handle(fd), data, static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long recvSome(int fd, char* buf, size_t n) {
  int r = ::recv(handle(fd), buf, static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

void shutdownSending(int fd) { ::shutdown(handle(fd), SD_SEND); }

std::string defaultAgentSocket() {
  std::wstring env = win::getEnv(L"SSH_AUTH_SOCK");
  if (!env.empty()) return win::narrow(env);
  return "\\\\.\\pipe\\openssh-ssh-agent";
}

// libssh reaches agents over Unix-domain sockets only, so the OpenSSH agent's pipe on Windows
// can be named but not used.
Status checkAgentSocket(const std::string& path) {
  return Error("此系统上无法使用 SSH 代理 " + path + "（SSH 库只支持 Unix 套接字形式的代理），请改用私钥认证");
}

}  // namespace tess
