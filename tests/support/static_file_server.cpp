/*
 * Runs a Python script from the source tree as a static file server over `dir` and learns its port
 * from the first line it prints. The parent closes its copy of the pipe's write end after
 * spawning, so reading ends at the child's exit as well as at a newline. The destructor sends
 * SIGTERM and reaps the child.
 */
#include "support/static_file_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tess::test {

Result<std::unique_ptr<StaticFileServer>> StaticFileServer::start(
    const std::filesystem::path& dir) {
  std::string script = std::string(TESS_SOURCE_DIR) + "/tests/fixtures/static_file_server.py";
  std::string python = "/usr/bin/python3";
  std::string root = dir.string();
  int out[2];
  // O_CLOEXEC keeps both ends out of the child except the write end duplicated onto stdout, which
  // dup2 leaves open.
  if (pipe2(out, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno), errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  char* argv[] = {python.data(), script.data(), root.data(), nullptr};
  std::unique_ptr<StaticFileServer> s(new StaticFileServer);
  int rc = posix_spawn(&s->pid_, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    s->pid_ = -1;
    return Error(std::string("spawn python3: ") + std::strerror(rc), rc);
  }
  // The script prints its port once it listens.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Each poll waits up to 10 s for more bytes; reading stops at the first newline, end of file or
  // a read error.
  while (line.find('\n') == std::string::npos && poll(&p, 1, 10'000) > 0) {
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // The line must begin with "PORT "; e.g. "PORT 41234\n" gives port_ 41234, as stoi stops at the
  // newline. On failure s is destroyed, which ends the child.
  if (line.rfind("PORT ", 0) != 0) return Error("static file server did not start: " + line);
  s->port_ = std::stoi(line.substr(5));
  return s;
}

StaticFileServer::~StaticFileServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string StaticFileServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace tess::test
