// The host test and the OS probe over SSH against a real sshd on loopback (this machine, so
// the answers are checked against what this machine says of itself), and their failures.
#include "exec/host_probe.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "support/local_os.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using test::SshdPeer;
using test::closedLoopbackPort;
using test::localOSText;
using test::localUnameA;
using test::TempDir;

// linuxProbeOS keeps the second line when it holds text, and otherwise the first. Spaces, tabs and
// CR are trimmed, any third line is ignored, and empty input gives empty output.
TEST(HostProbeText, LinuxOSTextPrefersThePrettyName) {
  struct Case {
    const char* out;
    const char* want;
  };
  for (const auto& c : {Case{"Linux 6.1.0-18-amd64\nDebian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 12 (bookworm)"},
                        Case{"Linux 6.1.0", "Linux 6.1.0"}, Case{"Linux 6.1.0\n  \t", "Linux 6.1.0"},
                        Case{" Linux 5.4 \r\n  Alpine Linux v3.19 \r\nmore", "Alpine Linux v3.19"},
                        Case{"", ""}}) {
    EXPECT_EQ(linuxProbeOS(c.out), c.want) << c.out;
  }
}

class HostProbeTest : public ::testing::Test {
 protected:
  // Skips with the reason when no sshd can run here. Otherwise each test gets its own sshd peer
  // and a fresh data directory.
  void SetUp() override {
    if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto peer = SshdPeer::start();
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    peer_ = std::move(peer).value();
  }

  std::unique_ptr<SshdPeer> peer_;
  TempDir data_;
};

TEST_F(HostProbeTest, TestAndProbeReportThisMachine) {
  Host host = peer_->host();
  HostTestResult t = testHost(host, data_.path());
  ASSERT_TRUE(t.status.ok()) << t.status.error().message;
  // The host test prints "ok" and then this machine's uname -a output.
  EXPECT_EQ(t.output, "ok\n" + localUnameA());

  HostProbeResult p = probeHost(host, data_.path());
  EXPECT_EQ(p.status, "online");
  EXPECT_EQ(p.os, localOSText());
  utsname u{};
  uname(&u);
  // rfind with position 0 checks that the detail starts with the kernel name and release reported
  // by uname.
  EXPECT_EQ(p.detail.rfind(std::string(u.sysname) + " " + u.release, 0), 0u) << p.detail;

  // A Linux host saved with the WinRM transport is still reached over SSH.
  host.transport = "winrm";
  EXPECT_EQ(probeHost(host, data_.path()).os, localOSText());
}

// Over SSH, a Windows host without powershell still counts as online, with a single-line os that
// carries the shell's error. The host test fails with exit code 127.
TEST_F(HostProbeTest, AWindowsHostOverSshWithoutPowerShellIsOnlineWithTheErrorLine) {
  Host host = peer_->host();
  host.os = "windows";
  host.transport = "ssh";
  HostProbeResult p = probeHost(host, data_.path());
  EXPECT_EQ(p.status, "online");
  EXPECT_NE(p.os.find("powershell"), std::string::npos) << p.os;
  EXPECT_EQ(p.os.find('\n'), std::string::npos);

  HostTestResult t = testHost(host, data_.path());
  ASSERT_FALSE(t.status.ok());
  EXPECT_EQ(t.status.error().message, "远端命令退出码 127");
  EXPECT_NE(t.output.find("powershell"), std::string::npos) << t.output;
}

// A refused port gives offline status, an empty os and a detail naming the refusal, and testHost
// reports that same detail as its error. A wrong password is offline too.
TEST_F(HostProbeTest, UnreachableOrRefusedHostsAreOfflineWithTheCause) {
  Host refused = peer_->host();
  refused.port = closedLoopbackPort();
  HostProbeResult p = probeHost(refused, data_.path());
  EXPECT_EQ(p.status, "offline");
  EXPECT_EQ(p.os, "");
  EXPECT_NE(p.detail.find("Connection refused"), std::string::npos) << p.detail;
  HostTestResult t = testHost(refused, data_.path());
  EXPECT_FALSE(t.status.ok());
  EXPECT_EQ(t.output, "");
  EXPECT_EQ(t.status.error().message, p.detail);

  Host wrong = peer_->host();
  wrong.password = "not-it";
  p = probeHost(wrong, data_.path());
  EXPECT_EQ(p.status, "offline");
  EXPECT_FALSE(p.detail.empty());

  // A Windows host over WinRM goes to the WinRM probe: three attempts, then "ver", all refused.
  Host win = refused;
  win.os = "windows";
  win.transport = "winrm";
  int pauses = 0;
  // The callback is called for each pause between WinRM attempts, and counting the calls checks
  // how many times it retried.
  p = probeHost(win, data_.path(), [&](std::chrono::milliseconds) { ++pauses; });
  EXPECT_EQ(p.status, "offline");
  EXPECT_EQ(pauses, 3);
  EXPECT_FALSE(p.detail.empty());
}

}  // namespace
}  // namespace tess
