/*
 * Tests winrmClientTimeout, which turns WinrmConfig settings into a client, and winrmDialErr,
 * which classifies errors. A port of 0 picks 5986 for HTTPS and 5985 for HTTP, while an explicit
 * port is kept. The path is always /wsman, the default timeout is 30 seconds and an IPv6 host is
 * bracketed in the URL. An empty host, a port above 65535 or a zero timeout is refused.
 */
#include <gtest/gtest.h>

#include "net/winrm/client.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

TEST(WinrmClientConfig, EndpointFromTheSettings) {
  struct Case {
    int port;
    bool https;
    const char* url;
  };
  for (const auto& c :
       {Case{0, true, "https://srv01:5986/wsman"}, Case{0, false, "http://srv01:5985/wsman"},
        Case{15985, false, "http://srv01:15985/wsman"}}) {
    WinrmConfig cfg;
    cfg.host = "srv01";
    cfg.port = c.port;
    cfg.https = c.https;
    cfg.pinFile = "pins";
    auto client = winrmClientTimeout(cfg);
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_EQ((*client)->endpoint().url(), c.url);
    EXPECT_EQ((*client)->timeout(), 30s);
  }
  WinrmConfig v6;
  v6.host = "::1";
  // Only the host is set here, so port and scheme come from the defaults: plain HTTP on 5985.
  EXPECT_EQ((*winrmClientTimeout(v6))->endpoint().url(), "http://[::1]:5985/wsman");
}

TEST(WinrmClientConfig, RefusesSettingsThatCannotWork) {
  WinrmConfig empty;
  EXPECT_FALSE(winrmClientTimeout(empty).ok());
  WinrmConfig badPort;
  badPort.host = "h";
  badPort.port = 70000;
  EXPECT_FALSE(winrmClientTimeout(badPort).ok());
  badPort.port = 5985;
  badPort.timeout = 0s;
  EXPECT_FALSE(winrmClientTimeout(badPort).ok());
}

TEST(WinrmClientConfig, DialErrorsAreTheOnesThatNeverReachedTheService) {
  // Errors raised while connecting (refused, timed out, unreachable host or network) count as dial
  // errors. A reset, a cancellation, a broken pipe or no code at all do not.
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
