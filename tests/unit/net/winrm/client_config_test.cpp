#include <gtest/gtest.h>

#include "net/winrm/client.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

TEST(WinrmClientConfig, EndpointFromTheHostRecord) {
  struct Case {
    int64_t port;
    bool https;
    const char* url;
  };
  for (const auto& c :
       {Case{0, true, "https://srv01:5986/wsman"}, Case{0, false, "http://srv01:5985/wsman"},
        Case{15985, false, "http://srv01:15985/wsman"}}) {
    Host h;
    h.addr = "srv01";
    h.port = c.port;
    h.https = c.https;
    auto client = winrmClientTimeout(30s, h, "pins");
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_EQ((*client)->endpoint().url(), c.url);
    EXPECT_EQ((*client)->timeout(), 30s);
  }
  Host v6;
  v6.addr = "::1";
  EXPECT_EQ((*winrmClientTimeout(10s, v6, "pins"))->endpoint().url(), "http://[::1]:5985/wsman");
}

TEST(WinrmClientConfig, RefusesSettingsThatCannotWork) {
  Host empty;
  EXPECT_FALSE(winrmClientTimeout(30s, empty, "pins").ok());
  Host badPort;
  badPort.addr = "h";
  badPort.port = 70000;
  EXPECT_FALSE(winrmClientTimeout(30s, badPort, "pins").ok());
  badPort.port = 5985;
  EXPECT_FALSE(winrmClientTimeout(0s, badPort, "pins").ok());
}

TEST(WinrmClientConfig, DialErrorsAreTheOnesThatNeverReachedTheService) {
  for (int code : {ECONNREFUSED, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH}) {
    EXPECT_TRUE(winrmDialErr(Error("x", code))) << code;
  }
  for (int code : {0, ECONNRESET, ECANCELED, EPIPE}) {
    EXPECT_FALSE(winrmDialErr(Error("x", code))) << code;
  }
  // Wrapping keeps the cause, so the executor's messages classify as the client's did.
  EXPECT_TRUE(winrmDialErr(Error("x", ECONNREFUSED).wrap("WinRM 连接/建目录失败: ")));
}

}  // namespace
}  // namespace tess
