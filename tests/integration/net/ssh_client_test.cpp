#include "net/ssh_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/ssh_dial.h"
#include "net/ssh_session.h"
#include "support/silent_listener.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::SshdOptions;
using test::SshdPeer;
using test::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kSetup = 15s;

// A loopback port that nothing listens on (bound, closed, not yet reused).
int closedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

size_t countLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Output gathered by a pump on another thread, for tests that wait for a piece of it.
class Collected {
 public:
  void add(std::string_view b) {
    std::lock_guard lock(mu_);
    text_.append(b);
    cv_.notify_all();
  }
  /// Waits up to 10 s for `needle` to appear after offset `from`.
  bool waitFor(const std::string& needle, size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return text_.find(needle, from) != std::string::npos; });
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

class SshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  std::unique_ptr<SshdPeer> startPeer(const SshdOptions& options = {}) {
    auto peer = SshdPeer::start(options);
    if (!peer.ok()) {
      ADD_FAILURE() << "sshd peer: " << peer.error().message;
      return nullptr;
    }
    return std::move(peer).value();
  }

  SshTrust trust() const { return SshTrust{sshKnownHostsFile(tmp_.path().string())}; }

  std::shared_ptr<SshClient> mustConnect(const SshdPeer& peer) {
    auto client = SshClient::connect(peer.endpoint(), trust(), kSetup);
    if (!client.ok()) {
      ADD_FAILURE() << client.error().message << "\n" << peer.log();
      return nullptr;
    }
    return *client;
  }

  TempDir tmp_;
};

TEST_F(SshClientTest, EachLoginMethodRunsACommandWithBothStreamsAndExitStatus) {
  struct Case {
    const char* name;
    SshdOptions options;
    const char* accepted;  // what sshd logs for the method that let us in
  };
  for (const Case& c : {Case{"password only", {true, false}, "Accepted password for tessatest"},
                        Case{"keyboard-interactive only",
                             {false, true},
                             "Accepted keyboard-interactive/pam for tessatest"}}) {
    SCOPED_TRACE(c.name);
    auto peer = startPeer(c.options);
    ASSERT_TRUE(peer);
    auto client = SshClient::connect(peer->endpoint(), trust(), kSetup);
    ASSERT_TRUE(client.ok()) << client.error().message << "\n" << peer->log();
    EXPECT_EQ((*client)->address(), "127.0.0.1:" + std::to_string(peer->port()));

    auto out =
        (*client)->run("echo out; sleep 0.3; echo err >&2; sleep 0.3; printf 'no newline'; exit 3");
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->out, "out\nno newline");
    EXPECT_EQ(out->err, "err\n");
    EXPECT_EQ(out->combined, "out\nerr\nno newline");
    EXPECT_EQ(out->exitStatus, 3);
    EXPECT_FALSE(out->exitError().ok());

    // A second session on the same connection, as uploads and the script run do.
    auto again = (*client)->run("echo again");
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->out, "again\n");
    EXPECT_TRUE(again->exitError().ok());
    EXPECT_NE(peer->log().find(c.accepted), std::string::npos) << peer->log();
  }
}

TEST_F(SshClientTest, ClosingAClientReleasesItsDescriptors) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto openFds = [] {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  ASSERT_TRUE(mustConnect(*peer));  // first use: libssh's own one-time set-up
  size_t before = openFds();
  for (int i = 0; i < 3; ++i) {
    auto client = mustConnect(*peer);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->run("true").ok());
    auto cancelled = mustConnect(*peer);
    ASSERT_TRUE(cancelled);
    cancelled->cancel();
  }
  EXPECT_EQ(openFds(), before);
}

TEST_F(SshClientTest, WrongPasswordFailsAndRemembersNoKey) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  SshEndpoint host = peer->endpoint();
  host.password += "-wrong";
  auto start = Clock::now();
  auto client = SshClient::connect(host, trust(), kSetup);
  ASSERT_FALSE(client.ok());
  EXPECT_LT(Clock::now() - start, kSetup);
  const std::string& msg = client.error().message;
  EXPECT_NE(msg.find("tessatest"), std::string::npos) << msg;
  EXPECT_NE(msg.find(sshAddress(host)), std::string::npos) << msg;
  EXPECT_EQ(client.error().code, EACCES);
  // Only a successful login makes the key trusted.
  EXPECT_EQ(test::readText(trust().knownHostsFile), "<missing>");
}

TEST_F(SshClientTest, HostKeyIsRememberedAndAChangedKeyIsRefusedBeforeLogin) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  const std::string entry = "[127.0.0.1]:" + std::to_string(peer->port());
  ASSERT_TRUE(mustConnect(*peer));
  std::string stored = test::readText(trust().knownHostsFile);
  EXPECT_EQ(stored.rfind(entry + " ssh-ed25519 ", 0), 0u) << stored;
  EXPECT_EQ(countLines(stored), 1u);
  ASSERT_TRUE(mustConnect(*peer));  // the same key again
  EXPECT_EQ(test::readText(trust().knownHostsFile), stored);

  ASSERT_TRUE(peer->restartWithSecondKey().ok());
  auto client = SshClient::connect(peer->endpoint(), trust(), kSetup);
  ASSERT_FALSE(client.ok());
  const std::string& msg = client.error().message;
  EXPECT_NE(msg.find("127.0.0.1:" + std::to_string(peer->port())), std::string::npos) << msg;
  EXPECT_NE(msg.find(trust().knownHostsFile), std::string::npos) << msg;
  EXPECT_NE(msg.find(entry), std::string::npos) << msg;
  EXPECT_NE(msg.find(peer->hostKeyFingerprint()), std::string::npos) << msg;
  EXPECT_NE(msg.find("删除"), std::string::npos) << msg;
  // Refused before any password (or command) went out: sshd saw no login attempt at all.
  std::string log = peer->log();
  EXPECT_EQ(log.find("Accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("Postponed"), std::string::npos) << log;
  EXPECT_EQ(test::readText(trust().knownHostsFile), stored);

  // The operator's way out, as the message tells: delete the entry, connect again.
  std::filesystem::remove(trust().knownHostsFile);
  ASSERT_TRUE(mustConnect(*peer));
  EXPECT_NE(test::readText(trust().knownHostsFile), stored);
}

TEST_F(SshClientTest, ConcurrentFirstConnectionsStoreTheKeyOnce) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  constexpr int kClients = 16;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::mutex mu;
  std::string errors;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      auto c = SshClient::connect(peer->endpoint(), trust(), kSetup);
      if (c.ok() && (*c)->run("true").ok()) {
        ++ok;
      } else if (!c.ok()) {
        std::lock_guard lock(mu);
        errors += c.error().message + "\n";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kClients) << errors;
  EXPECT_EQ(countLines(test::readText(trust().knownHostsFile)), 1u);
}

TEST_F(SshClientTest, CancelFromAnotherThreadEndsABlockedCommandPromptly) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  struct Case {
    const char* name;
    size_t input;  // bytes queued for a command that never reads them
  };
  for (const Case& c : {Case{"waiting for output", 0}, Case{"waiting to write input", 8 << 20}}) {
    SCOPED_TRACE(c.name);
    auto client = mustConnect(*peer);
    ASSERT_TRUE(client);
    auto session = client->openSession();
    ASSERT_TRUE(session.ok()) << session.error().message;
    ASSERT_TRUE((*session)->exec("echo started; sleep 30").ok());
    if (c.input) (*session)->postInput(std::string(c.input, 'i'));

    Collected out;
    std::thread canceller([&] {
      out.waitFor("started");
      client->cancel();
      client->cancel();  // repeated: harmless
    });
    auto start = Clock::now();
    auto status = (*session)->pump({[&](std::string_view b) { out.add(b); }, nullptr});
    auto took = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, ECANCELED) << status.error().message;
    EXPECT_LT(took, 5s);  // far from the 30 s the command would take
    EXPECT_TRUE(client->canceled());
    EXPECT_FALSE(client->openSession().ok());
    // Input posted after the end goes nowhere and does not hurt.
    (*session)->postInput("late");
    EXPECT_FALSE((*session)->pump({}).ok());
  }
}

TEST_F(SshClientTest, StandardInputRoundTripsAndUploadsAFile) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto client = mustConnect(*peer);
  ASSERT_TRUE(client);

  // Larger than the server's channel window, so writing has to wait for it to open again.
  const std::string data = randomBytes(5 * 1024 * 1024 + 7, 42);
  auto echoed = client->run("cat", data);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(echoed->exitStatus, 0);
  EXPECT_TRUE(echoed->out == data) << "got " << echoed->out.size() << " of " << data.size();

  // The upload form: the content on standard input of a shell redirection.
  const std::string path = "/tmp/tess-ssh-upload-" + std::to_string(getpid());
  const std::string script = "#!/bin/bash\r\necho 'it''s'\r\n";
  auto up = client->run("cat > '" + path + "'", script);
  ASSERT_TRUE(up.ok()) << up.error().message;
  EXPECT_TRUE(up->exitError().ok()) << up->combined;
  auto back = client->run("cat '" + path + "'; rm -f '" + path + "'");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->out, script);

  // A command that never reads its input still reports its own exit status.
  auto ignoring = client->run("exit 4", randomBytes(3 * 1024 * 1024, 7));
  ASSERT_TRUE(ignoring.ok()) << ignoring.error().message;
  EXPECT_EQ(ignoring->exitStatus, 4);

  // Without an exit status (killed by a signal) the outcome is an error, not a status.
  auto killed = client->run("kill -9 $$");
  EXPECT_FALSE(killed.ok());
}

TEST_F(SshClientTest, PtyShellFollowsWindowChanges) {
  auto peer = startPeer();
  ASSERT_TRUE(peer);
  auto client = mustConnect(*peer);
  ASSERT_TRUE(client);
  auto session = client->openSession();
  ASSERT_TRUE(session.ok());
  SshSession& s = **session;
  ASSERT_TRUE(s.requestPty({"xterm-256color", 80, 24}).ok());
  ASSERT_TRUE(s.shell().ok());

  Collected out;
  std::atomic<int> stderrChunks{0};
  Result<int> status = Error("not run");
  std::thread pump([&] {
    SshPumpHandlers h;
    h.onStdout = [&](std::string_view b) { out.add(b); };
    h.onStderr = [&](std::string_view) { ++stderrChunks; };
    h.maxChunk = 4096;
    status = s.pump(h);
  });

  // Markers are printed by commands, never typed literally, so the echo cannot match them.
  s.postInput("echo T=$TERM; echo E$((40+2)) >&2; stty size | sed 's/^/S1=/'\n");
  EXPECT_TRUE(out.waitFor("T=xterm-256color")) << out.text();
  EXPECT_TRUE(out.waitFor("E42")) << out.text();
  EXPECT_TRUE(out.waitFor("S1=24 80")) << out.text();

  s.postResize(100, 30);
  s.postResize(0, 50);  // ignored
  s.postInput("stty size | sed 's/^/S2=/'\n");
  EXPECT_TRUE(out.waitFor("S2=30 100")) << out.text();

  s.postInput("exit 5\n");
  pump.join();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(*status, 5);
  EXPECT_EQ(stderrChunks.load(), 0);  // a terminal merges both streams
}

// Failures that need no server: every one names the cause.
TEST(SshClientSetup, RefusedSilentAndBadTargetsFailWithTheirCause) {
  TempDir tmp;
  SshTrust trust{sshKnownHostsFile(tmp.path().string())};

  int closed = closedLoopbackPort();
  auto refused = SshClient::connect({"127.0.0.1", closed, "u", "p"}, trust, 3s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ECONNREFUSED);
  EXPECT_NE(refused.error().message.find("127.0.0.1:" + std::to_string(closed)), std::string::npos);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos)
      << refused.error().message;

  // A server that accepts but never speaks: the whole set-up is bounded by the time limit.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = Clock::now();
  auto silent = SshClient::connect({"127.0.0.1", ntohs(a.sin_port), "u", "p"}, trust, 1s);
  auto took = Clock::now() - start;
  close(listener);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().code, ETIMEDOUT) << silent.error().message;
  EXPECT_NE(silent.error().message.find("超时"), std::string::npos) << silent.error().message;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);

  SshEndpoint h;
  h.addr = "127.0.0.1";
  h.port = 0;
  EXPECT_EQ(sshAddress(h), "127.0.0.1:22");
  auto port0 = SshClient::connect({"127.0.0.1", 0, "u", "p"}, trust, 1s);
  if (!port0.ok() && port0.error().code == ECONNREFUSED) {  // nothing on 22 here: it was dialled
    EXPECT_NE(port0.error().message.find("127.0.0.1:22 "), std::string::npos);
  }
  h.user = "";
  EXPECT_FALSE(SshClient::connect(h, trust, 1s).ok());
  for (const char* bad : {"", "a@b", "a b"}) {
    auto r = SshClient::connect({bad, 22, "u", "p"}, trust, 1s);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message.find("主机地址"), std::string::npos) << r.error().message;
  }
  h.user = "u";
  h.port = 70000;
  auto badPort = SshClient::connect(h, trust, 1s);
  ASSERT_FALSE(badPort.ok());
  EXPECT_NE(badPort.error().message.find("70000"), std::string::npos);
}

// The set-up's retries and its cancel, against listeners that drop or ignore every connection.
TEST(SshClientSetup, DroppedConnectionsAreTriedAFewTimesAndACancelEndsTheSetUpAtOnce) {
  TempDir tmp;
  SshTrust trust{sshKnownHostsFile(tmp.path().string())};
  test::SilentListener drops;
  ASSERT_TRUE(drops.ok());
  drops.release();  // from now on it closes every connection at once, before any version line

  std::vector<std::chrono::milliseconds> pauses;
  SshConnectOptions options;
  options.timeout = 60s;
  options.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
  auto r = SshClient::connect({"127.0.0.1", drops.port(), "u", "p"}, trust, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(drops.accepted(), kSshConnectAttempts);
  ASSERT_EQ(pauses.size(), static_cast<size_t>(kSshConnectAttempts - 1));
  for (size_t i = 0; i < pauses.size(); ++i) {  // a random pause that grows with each attempt
    EXPECT_GE(pauses[i], 100ms * static_cast<int>(i + 1)) << i;
    EXPECT_LT(pauses[i], 100ms * static_cast<int>(i + 1) + 300ms) << i;
  }
  EXPECT_NE(r.error().message.find("已尝试 " + std::to_string(kSshConnectAttempts) + " 次"), std::string::npos)
      << r.error().message;

  // A cancel during the pause: no further attempt.
  std::stop_source cancel;
  options.cancel = cancel.get_token();
  options.pause = [&](std::chrono::milliseconds) { cancel.request_stop(); };
  const int before = drops.accepted();
  r = SshClient::connect({"127.0.0.1", drops.port(), "u", "p"}, trust, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ECANCELED) << r.error().message;
  EXPECT_EQ(drops.accepted() - before, 1);

  // A cancel while the server says nothing ends the set-up, far before its 60 s limit.
  test::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  std::stop_source cut;
  options.cancel = cut.get_token();
  options.pause = nullptr;
  std::thread canceller([&] {
    silent.waitHeld(1, 20s);
    cut.request_stop();
  });
  r = SshClient::connect({"127.0.0.1", silent.port(), "u", "p"}, trust, options);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ECANCELED) << r.error().message;
  EXPECT_EQ(silent.accepted(), 1);
  // Once cancelled, a set-up does not even dial.
  r = SshClient::connect({"127.0.0.1", silent.port(), "u", "p"}, trust, options);
  EXPECT_EQ(r.error().code, ECANCELED);
  EXPECT_EQ(silent.accepted(), 1);
  silent.release();
}

}  // namespace
}  // namespace tess
