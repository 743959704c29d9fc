/*
 * Starts the Python fixture server as a child with its stdout on a pipe, reads its first line,
 * which must be "PORT <n>", and keeps that port; with a certificate it also passes --tls, the
 * certificate and the key. The destructor sends SIGTERM and reaps the child. RefusingPort holds a
 * bound loopback socket that never listens, so its port refuses connections while the object
 * lives.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace tess::test {

Result<std::unique_ptr<HttpTestServer>> HttpTestServer::start(const std::string& certFile,
                                                              const std::string& keyFile) {
  std::string script = std::string(TESS_SOURCE_DIR) + "/tests/fixtures/http_test_server.py";
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child, except the copy dup2 places on stdout, which
  // does not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno), errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string python = "/usr/bin/python3";
  std::string tlsFlag = "--tls", cert = certFile, key = keyFile;
  // Room for python, the script, three TLS arguments and the closing null; without a certificate
  // the null at index 2 ends the list.
  char* argv[] = {python.data(), script.data(), nullptr, nullptr, nullptr, nullptr};
  if (!cert.empty()) {
    argv[2] = tlsFlag.data();
    argv[3] = cert.data();
    argv[4] = key.data();
  }
  std::unique_ptr<HttpTestServer> s(new HttpTestServer);
  s->tls_ = !cert.empty();
  int rc = posix_spawn(&s->pid_, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so a child that exits gives end of file instead of a hang.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    s->pid_ = -1;
    return Error(std::string("spawn python3: ") + std::strerror(rc), rc);
  }
  // The script prints its port as soon as it listens.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Stops at a newline, at end of file, or when ten seconds pass without data.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0) {
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (line.rfind("PORT ", 0) != 0) return Error("test HTTP server did not start: " + line);
  // stoi stops at the first non-digit, so "PORT 8123\n" gives 8123.
  s->port_ = std::stoi(line.substr(5));
  return s;
}

HttpTestServer::~HttpTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpTestServer::url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// port_ stays 0 when the socket or the bind fails.
RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace tess::test
