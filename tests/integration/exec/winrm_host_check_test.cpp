// Host test and OS probe of WinRM hosts against the WinRM test service.
#include "exec/winrm_host_check.h"

#include <gtest/gtest.h>

#include "support/loopback_resolver.h"
#include "support/winrm_peer.h"

namespace tess {
namespace {

using test::WinrmPeer;

// Builds a Host aimed at the loopback test peer on `port`, using the peer's own user and password,
// so any failure comes from the code under test and not from the credentials, unless a test
// changes them afterwards.
Host winrmHost(int port) {
  Host h;
  h.addr = "127.0.0.1";
  h.port = port;
  h.user = WinrmPeer::qualifiedUser();
  h.password = WinrmPeer::kPassword;
  h.os = "windows";
  h.transport = "winrm";
  return h;
}

// Replaces the wait between probe attempts: it counts the calls instead of sleeping, and fails the
// test if a wait asks for anything other than 1200 ms. The lambda captures `this`, so the
// CountingPause must outlive every use of the returned function.
struct CountingPause {
  int calls = 0;
  ProbePause fn() {
    return [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 1200);
      ++calls;
    };
  }
};

TEST(WinrmHostCheck, ProbeFirstLine) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Cases: empty stays empty, surrounding spaces are trimmed, only the text before the first line
  // break is kept even after stray "\r", a leading newline gives an empty result, and trailing tab
  // and CRLF are trimmed.
  for (const auto& c : {Case{"", ""}, Case{"  one  ", "one"}, Case{"first\r\r\nsecond", "first"},
                        Case{"\nsecond", ""}, Case{" Windows 10 \t\r\n", "Windows 10"}}) {
    EXPECT_EQ(probeFirstLine(c.in), c.want) << c.in;
  }
}

TEST(WinrmHostCheck, TestAndProbeOfAnAnsweringHost) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  Host host = winrmHost(peer->port());
  HostTestResult t = testHostWinRM(host, {});
  ASSERT_TRUE(t.status.ok()) << t.status.error().message;
  EXPECT_EQ(t.output, "ok\r\nMicrosoft Windows NT 10.0.17763.0");

  CountingPause pause;
  HostProbeResult p = probeHostWinRM(host, {}, pause.fn());
  EXPECT_EQ(p.status, "online");
  EXPECT_EQ(p.os, "Microsoft Windows Server 2019 Datacenter 10.0.17763");
  EXPECT_EQ(p.detail, "Microsoft Windows Server 2019 Datacenter 10.0.17763\r\n");
  // A probe that gets its answer on the first attempt never pauses.
  EXPECT_EQ(pause.calls, 0);
}

TEST(WinrmHostCheck, EmptyOsOutputFallsBackToVer) {
  test::WinrmPeerOptions opts;
  opts.emptyOS = true;
  auto peer = WinrmPeer::start(opts);
  ASSERT_TRUE(peer);
  CountingPause pause;
  HostProbeResult p = probeHostWinRM(winrmHost(peer->port()), {}, pause.fn());
  EXPECT_EQ(p.status, "online");
  EXPECT_EQ(p.os, "Microsoft Windows [Version 10.0.17763.1]");
  // An empty OS answer costs three pauses and four commands on the peer before the ver-style
  // string is taken as the OS.
  EXPECT_EQ(pause.calls, 3);
  EXPECT_EQ(peer->commands().size(), 4u);
}

TEST(WinrmHostCheck, RefusedLoginIsOnlineWithoutOs) {
  auto peer = WinrmPeer::start();
  ASSERT_TRUE(peer);
  Host host = winrmHost(peer->port());
  host.password = "wrong";
  CountingPause pause;
  HostProbeResult p = probeHostWinRM(host, {}, pause.fn());
  // A refused login still shows that something answered on the port, so the host counts as online,
  // but no OS can be read.
  EXPECT_EQ(p.status, "online");
  EXPECT_EQ(p.os, "");
  EXPECT_NE(p.detail.find("认证失败"), std::string::npos) << p.detail;
  EXPECT_EQ(pause.calls, 3) << "three attempts and the fallback";

  // The same wrong password makes the host test fail, and it then returns no output at all.
  HostTestResult t = testHostWinRM(host, {});
  EXPECT_FALSE(t.status.ok());
  EXPECT_EQ(t.output, "");
}

TEST(WinrmHostCheck, UnreachableHostsAreOffline) {
  // Runs only under the loopback resolver, so the lookup of the ".invalid" name stays on this
  // machine.
  if (!test::underLoopbackResolver()) return;
  test::ClosedPort closed;
  Host refused = winrmHost(closed.port());
  Host unknown = winrmHost(5985);
  unknown.addr = "winrm-probe.invalid";
  // A refused port and a name under the reserved ".invalid" domain must both end offline, after
  // the same three pauses, with the address named in the detail.
  for (const Host& h : {refused, unknown}) {
    CountingPause pause;
    HostProbeResult p = probeHostWinRM(h, {}, pause.fn());
    EXPECT_EQ(p.status, "offline") << h.addr;
    EXPECT_EQ(p.os, "");
    EXPECT_NE(p.detail.find(h.addr), std::string::npos) << p.detail;
    EXPECT_EQ(pause.calls, 3);
  }
}

}  // namespace
}  // namespace tess
