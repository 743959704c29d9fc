// Many idle connections against the executable started with a low descriptor limit: it raises
// its soft limit to the hard one, serves up to its connection cap, answers the excess 503 at
// once instead of leaving every new client without an answer, and logs the burst once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "support/app_process.h"
#include "support/http_call.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Sends GET `target` on a fresh connection and reads the status line; 0 when no answer came
// within `limit` (the connection was left waiting) or the connection failed.
int statusOf(int port, const std::string& target, std::chrono::seconds limit) {
  int fd = connectLoopback(port);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(got.substr(9, 3));
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ConnectionLimit, IdleConnectionsPastTheLimitLeaveNewClientsAnAnswer) {
  test::TempDir tmp;
  int port = test::freeLoopbackPort();
  fs::path data = tmp.path() / "data";
  // Soft limit 150, hard limit 300: on the soft limit alone 300 idle connections would use
  // up every descriptor.
  test::AppProcess app({"--nofile=150:300", TESS_EXE, "-addr", "127.0.0.1:" + std::to_string(port),
                        "-data", data.string(), "-open=false", "-no-tray"},
                       tmp.path(), "/usr/bin/prlimit");
  bool up = false;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       !up && std::chrono::steady_clock::now() < end && !app.wait(0ms);) {
    auto r = test::httpRequest(port, "GET", "/api/meta");
    up = r.ok() && r->status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << app.err();

  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  // Every new client gets an answer at once: the cap is reached, so it is 503.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(statusOf(port, "/api/meta", 20s), 503) << i;

  for (int fd : idle) ::close(fd);
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       status != 200 && std::chrono::steady_clock::now() < end;) {
    status = statusOf(port, "/api/meta", 20s);
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << "served again once the idle connections are gone";
  EXPECT_FALSE(app.wait(0ms)) << "still running";

  std::string log = test::readText(data / "logs" / "app.log");
  EXPECT_EQ(countOf(log, "new ones are answered 503"), 1u) << log;
  EXPECT_EQ(countOf(log, "serving new connections again"), 1u) << log;
  EXPECT_EQ(countOf(log, "Accept error"), 0u) << log;
}

}  // namespace
}  // namespace tess
