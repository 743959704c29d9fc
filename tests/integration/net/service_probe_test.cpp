// The service probe's time limit and measured duration, with a short limit against loopback
// peers that answer slowly or never.
#include "net/service_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/http_test_server.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

ServiceTarget loopback(const std::string& protocol, int port, const std::string& path = "") {
  ServiceTarget s;
  s.protocol = protocol;
  s.host = "127.0.0.1";
  s.port = port;
  s.url = protocol + "://127.0.0.1:" + std::to_string(port) + "/" + path;
  return s;
}

TEST(ServiceProbe, TheWholeHttpExchangeHasOneLimitAndMsIsMeasured) {
  auto server = test::HttpTestServer::start();
  ASSERT_TRUE(server.ok()) << server.error().message;
  int port = (*server)->port();

  ServiceProbe slow = probeServiceReach(loopback("http", port, "slow/300"), 5s);
  EXPECT_TRUE(slow.ok) << slow.detail;
  EXPECT_EQ(slow.detail, "HTTP 200");
  EXPECT_GE(slow.ms, 300);  // the server waited that long before answering

  // The body trickles in for 5 s; the probe reads none of it once the status has arrived.
  ServiceProbe trickle = probeServiceReach(loopback("http", port, "trickle/100"), 2s);
  EXPECT_TRUE(trickle.ok) << trickle.detail;
  EXPECT_EQ(trickle.detail, "HTTP 200");

  ServiceProbe late = probeServiceReach(loopback("http", port, "slow/3000"), 300ms);
  EXPECT_FALSE(late.ok);
  EXPECT_NE(late.detail.find("slow/3000"), std::string::npos) << late.detail;
  EXPECT_NE(late.detail.find("imed out"), std::string::npos) << late.detail;
}

TEST(ServiceProbe, ATcpConnectThatGetsNoAnswerEndsAtTheLimit) {
  // A listener whose accept queue is full: the kernel drops further handshakes, so a connect
  // waits until it gives up.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);

  ServiceProbe p = probeServiceReach(loopback("tcp", ntohs(a.sin_port)), 400ms);
  for (int fd : fillers) close(fd);
  close(lfd);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.detail, "dial tcp 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": i/o timeout");
  EXPECT_GE(p.ms, 400);
}

}  // namespace
}  // namespace tess
