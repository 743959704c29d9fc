// Logins with private keys and an agent, connections through a jump host, and keep-alives,
// against real sshd servers on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "net/ssh_auth.h"
#include "net/ssh_client.h"
#include "net/ssh_session.h"
#include "support/ssh_keys.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::SshAgent;
using test::SshdOptions;
using test::SshdPeer;
using test::SshKeyPair;
using test::TempDir;

constexpr auto kSetup = 15s;

class SshLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  std::unique_ptr<SshdPeer> startPeer(const SshdOptions& options) {
    auto peer = SshdPeer::start(options);
    if (!peer.ok()) {
      ADD_FAILURE() << "sshd peer: " << peer.error().message;
      return nullptr;
    }
    return std::move(peer).value();
  }

  SshKeyPair key(const std::string& name, const std::string& type, const std::string& passphrase = "") {
    auto made = test::makeSshKey(keys_.path(), name, type, passphrase);
    if (!made.ok()) ADD_FAILURE() << made.error().message;
    return made.ok() ? *made : SshKeyPair{};
  }

  // Key logins only: the server takes no password, so nothing but the key can let us in.
  static SshdOptions keyOnly(const std::string& authorized) {
    SshdOptions o;
    o.password = false;
    o.keyboardInteractive = false;
    o.authorizedKeys = authorized;
    return o;
  }

  static SshEndpoint withKey(const SshdPeer& peer, const SshKeyPair& k, const std::string& passphrase = "") {
    SshEndpoint ep = peer.endpoint();
    ep.password.clear();
    ep.auth = SshAuth::Key;
    ep.privateKey = k.privateText;
    ep.passphrase = passphrase;
    return ep;
  }

  SshTrust trust() const { return SshTrust{sshKnownHostsFile(data_.path().string())}; }

  TempDir keys_, data_;
};

TEST_F(SshLoginTest, KeysOfEachKindLogInAndRunACommand) {
  SshKeyPair ed = key("id_ed25519", "ed25519"), ec = key("id_ecdsa", "ecdsa"), rsa = key("id_rsa", "rsa");
  auto peer = startPeer(keyOnly(ed.publicLine + ec.publicLine + rsa.publicLine));
  ASSERT_TRUE(peer);
  for (const SshKeyPair* k : {&ed, &ec, &rsa}) {
    SCOPED_TRACE(k->file.filename().string());
    EXPECT_FALSE(sshKeyEncrypted(k->privateText));
    auto client = SshClient::connect(withKey(*peer, *k), trust(), kSetup);
    ASSERT_TRUE(client.ok()) << client.error().message << "\n" << peer->log();
    EXPECT_EQ((*client)->authUsed(), "私钥");
    auto out = (*client)->run("echo key-login-ok");
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->out, "key-login-ok\n");
  }
  EXPECT_NE(peer->log().find("Accepted publickey for tessatest"), std::string::npos) << peer->log();
}

TEST_F(SshLoginTest, AnEncryptedKeyNeedsItsPassphraseAndAWrongOneIsNamed) {
  SshKeyPair k = key("id_locked", "ed25519", "right horse battery");
  ASSERT_TRUE(sshKeyEncrypted(k.privateText));
  auto peer = startPeer(keyOnly(k.publicLine));
  ASSERT_TRUE(peer);

  auto right = SshClient::connect(withKey(*peer, k, "right horse battery"), trust(), kSetup);
  ASSERT_TRUE(right.ok()) << right.error().message << "\n" << peer->log();
  EXPECT_EQ((*right)->authUsed(), "私钥");

  struct Case {
    const char* passphrase;
    const char* says;
  };
  for (const Case& c : {Case{"wrong horse", "私钥口令错误"}, Case{"", "私钥已加密，请填写私钥口令"}}) {
    SCOPED_TRACE(c.passphrase);
    auto wrong = SshClient::connect(withKey(*peer, k, c.passphrase), trust(), kSetup);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().code, EACCES);
    EXPECT_NE(wrong.error().message.find(std::string("私钥登录失败：") + c.says), std::string::npos)
        << wrong.error().message;
    // Neither the passphrase nor the key text ever shows in an error.
    if (*c.passphrase) {
      EXPECT_EQ(wrong.error().message.find(c.passphrase), std::string::npos);
    }
    EXPECT_EQ(wrong.error().message.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(SshLoginTest, ARefusedKeyFallsBackToThePasswordAndSaysWhyWithoutOne) {
  SshKeyPair known = key("id_known", "ed25519"), stranger = key("id_stranger", "ecdsa");
  SshdOptions o;  // passwords and keyboard-interactive on, besides the one known key
  o.authorizedKeys = known.publicLine;
  auto peer = startPeer(o);
  ASSERT_TRUE(peer);

  SshEndpoint fallback = withKey(*peer, stranger);
  fallback.password = peer->password();
  auto in = SshClient::connect(fallback, trust(), kSetup);
  ASSERT_TRUE(in.ok()) << in.error().message << "\n" << peer->log();
  EXPECT_EQ((*in)->authUsed(), "密码");

  struct Case {
    const char* name;
    std::string keyText;
    const char* says;
  };
  for (const Case& c : {Case{"refused", stranger.privateText, "私钥登录失败：服务器拒绝了此密钥"},
                        Case{"not a key", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64\n-----END OPENSSH PRIVATE KEY-----\n",
                             "私钥登录失败：私钥无法识别"},
                        Case{"empty", "", "私钥登录失败：未填写私钥"}}) {
    SCOPED_TRACE(c.name);
    SshEndpoint ep = withKey(*peer, stranger);
    ep.privateKey = c.keyText;
    auto out = SshClient::connect(ep, trust(), kSetup);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().code, EACCES);
    EXPECT_NE(out.error().message.find(c.says), std::string::npos) << out.error().message;
    // Without a password no password login is tried, so none is reported as wrong.
    EXPECT_EQ(out.error().message.find("密码错误"), std::string::npos) << out.error().message;
  }
  // With both wrong, both methods are named in order.
  SshEndpoint both = withKey(*peer, stranger);
  both.password = "not-the-password";
  auto out = SshClient::connect(both, trust(), kSetup);
  ASSERT_FALSE(out.ok());
  const std::string& msg = out.error().message;
  size_t keyAt = msg.find("服务器拒绝了此密钥"), pwAt = msg.find("密码错误");
  ASSERT_NE(keyAt, std::string::npos) << msg;
  ASSERT_NE(pwAt, std::string::npos) << msg;
  EXPECT_LT(keyAt, pwAt) << msg;
}

TEST_F(SshLoginTest, TheAgentLogsInWithItsKeyAndAMissingAgentIsReported) {
  if (auto why = SshAgent::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  SshKeyPair k = key("id_agent", "ed25519");
  auto peer = startPeer(keyOnly(k.publicLine));
  ASSERT_TRUE(peer);
  auto agent = SshAgent::start();
  ASSERT_TRUE(agent.ok()) << agent.error().message;

  SshEndpoint ep = peer->endpoint();
  ep.password.clear();
  ep.auth = SshAuth::Agent;
  ep.agentSocket = (*agent)->socket();
  // An agent without the key gets refused, and says so.
  auto empty = SshClient::connect(ep, trust(), kSetup);
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().message.find("SSH 代理登录失败：服务器拒绝了代理中的全部密钥"), std::string::npos)
      << empty.error().message;

  ASSERT_TRUE((*agent)->add(k.file).ok());
  auto in = SshClient::connect(ep, trust(), kSetup);
  ASSERT_TRUE(in.ok()) << in.error().message << "\n" << peer->log();
  EXPECT_EQ((*in)->authUsed(), "SSH 代理");
  auto out = (*in)->run("echo via-agent");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "via-agent\n");

  // Without an agent in the program's session the error says where one is looked for.
  const char* had = std::getenv("SSH_AUTH_SOCK");
  const std::string saved = had ? had : "";
  unsetenv("SSH_AUTH_SOCK");
  auto none = sshAgentSocket("");
  if (had) setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message.find("未找到 SSH 代理"), std::string::npos) << none.error().message;

  ep.agentSocket = (keys_.path() / "no-agent.sock").string();
  auto gone = SshClient::connect(ep, trust(), kSetup);
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message.find("无法连接 SSH 代理 " + ep.agentSocket), std::string::npos)
      << gone.error().message;
}

TEST_F(SshLoginTest, AJumpHostCarriesTheConnectionAndEachHostKeyIsPinned) {
  SshKeyPair k = key("id_inner", "ed25519");
  auto jump = startPeer({});
  ASSERT_TRUE(jump);
  // The inner server listens on an address of its own; the test names it only as the target
  // of the jump host's channel.
  SshdOptions innerOptions = keyOnly(k.publicLine);
  innerOptions.listenAddr = "127.0.0.2";
  auto inner = startPeer(innerOptions);
  ASSERT_TRUE(inner);

  SshEndpoint ep = withKey(*inner, k);
  ep.jump = std::make_shared<const SshEndpoint>(jump->endpoint());
  auto client = SshClient::connect(ep, trust(), kSetup);
  ASSERT_TRUE(client.ok()) << client.error().message << "\n" << jump->log() << inner->log();
  EXPECT_TRUE((*client)->jumped());
  EXPECT_EQ((*client)->address(), "127.0.0.2:" + std::to_string(inner->port()));

  // Bulk both ways through the relay: 3 MB out of the host and 2 MB into it.
  auto big = (*client)->run("head -c 3000000 /dev/zero | tr '\\0' x");
  ASSERT_TRUE(big.ok()) << big.error().message;
  EXPECT_EQ(big->out.size(), 3000000u);
  EXPECT_EQ(big->out.find_first_not_of('x'), std::string::npos);
  auto counted = (*client)->run("wc -c", std::string(2000000, 'y'));
  ASSERT_TRUE(counted.ok()) << counted.error().message;
  EXPECT_EQ(counted->out, "2000000\n");
  // The jump host opened the channel for us: its log names the forwarding.
  std::string known = test::readText(trust().knownHostsFile);
  EXPECT_NE(known.find(knownHostsEntryName("127.0.0.1", jump->port())), std::string::npos) << known;
  EXPECT_NE(known.find(knownHostsEntryName("127.0.0.2", inner->port())), std::string::npos) << known;

  // A jump host that refuses to forward is named as the cause.
  SshdOptions closedOptions;
  closedOptions.tcpForwarding = false;
  auto closed = startPeer(closedOptions);
  ASSERT_TRUE(closed);
  ep.jump = std::make_shared<const SshEndpoint>(closed->endpoint());
  auto refused = SshClient::connect(ep, trust(), kSetup);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("跳板机 127.0.0.1:" + std::to_string(closed->port()) + " 未能转发到 127.0.0.2:" +
                                         std::to_string(inner->port())),
            std::string::npos)
      << refused.error().message;

  // A jump host's own login failure names the jump host.
  SshEndpoint badJump = jump->endpoint();
  badJump.password = "not-the-password";
  ep.jump = std::make_shared<const SshEndpoint>(badJump);
  auto denied = SshClient::connect(ep, trust(), kSetup);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message.rfind("跳板机 127.0.0.1:" + std::to_string(jump->port()) + ": ", 0), 0u)
      << denied.error().message;

  // One level only.
  SshEndpoint twice = jump->endpoint();
  twice.jump = std::make_shared<const SshEndpoint>(jump->endpoint());
  ep.jump = std::make_shared<const SshEndpoint>(twice);
  auto chain = SshClient::connect(ep, trust(), kSetup);
  ASSERT_FALSE(chain.ok());
  EXPECT_NE(chain.error().message.find("本身不能再经由跳板机连接"), std::string::npos) << chain.error().message;
}

// Pumps `command` on a new session of `client` on another thread.
std::future<Result<int>> pumpAsync(SshClient& client, const std::string& command) {
  auto session = client.openSession();
  if (!session.ok()) {
    std::promise<Result<int>> failed;
    failed.set_value(session.error());
    return failed.get_future();
  }
  std::shared_ptr<SshSession> s(std::move(*session));
  if (Status st = s->exec(command); !st) {
    std::promise<Result<int>> failed;
    failed.set_value(st.error());
    return failed.get_future();
  }
  return std::async(std::launch::async, [s] { return s->pump(SshPumpHandlers{}); });
}

TEST_F(SshLoginTest, KeepAlivesKeepAQuietCommandGoingAndEndAConnectionWhosePeerStoppedAnswering) {
  auto peer = startPeer({});
  ASSERT_TRUE(peer);
  SshConnectOptions options;
  options.timeout = kSetup;
  // Short periods, yet three of them leave a busy machine's sshd ample time to answer.
  options.keepAlive = 300ms;
  options.keepAliveMisses = 3;

  // A command silent for many periods: the server's answers to the keep-alives count.
  auto quiet = SshClient::connect(peer->endpoint(), trust(), options);
  ASSERT_TRUE(quiet.ok()) << quiet.error().message;
  auto done = pumpAsync(**quiet, "sleep 3; echo done");
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  Result<int> status = done.get();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 0);

  // A server frozen whole (listener and connection processes) answers nothing while its socket
  // stays open, as behind a firewall that dropped the connection.
  auto frozen = SshClient::connect(peer->endpoint(), trust(), options);
  ASSERT_TRUE(frozen.ok()) << frozen.error().message;
  auto waiting = pumpAsync(**frozen, "sleep 60");
  peer->freeze(true);
  const bool ended = waiting.wait_for(20s) == std::future_status::ready;
  peer->freeze(false);
  if (!ended) (*frozen)->cancel();  // so that the failing test does not wait out the command
  ASSERT_TRUE(ended) << "the pump kept waiting on a silent peer";
  Result<int> gone = waiting.get();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code, ETIMEDOUT);
  EXPECT_NE(gone.error().message.find("连续 3 次 SSH 保活"), std::string::npos) << gone.error().message;
  (*frozen)->cancel();
}

}  // namespace
}  // namespace tess
