// Runs on hosts that log in with a private key through a jump host, and a run whose host stops
// answering: the Runner and the SSH executor against real sshd servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "exec/live_run.h"
#include "exec/runner.h"
#include "exec/ssh_exec.h"
#include "support/run_fixture.h"
#include "support/ssh_keys.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::runLines;
using test::runRequest;
using test::SshdOptions;
using test::SshdPeer;
using test::waitRun;

// Each line is followed by a newline, so an empty vector gives an empty string; used only to print
// a run's lines when a check fails.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class SshLoginRunTest : public ::testing::Test {
 protected:
  // A non-empty reason means real sshd servers cannot be started here, so every test in this suite
  // is skipped rather than failed.
  void SetUp() override {
    if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }

  // Returns nullptr after recording a non-fatal failure, so each caller must ASSERT on the pointer
  // before using it.
  std::unique_ptr<SshdPeer> startPeer(const SshdOptions& options) {
    auto peer = SshdPeer::start(options);
    if (!peer.ok()) {
      ADD_FAILURE() << "sshd peer: " << peer.error().message;
      return nullptr;
    }
    return std::move(peer).value();
  }

  void addScript(const std::string& id, const std::string& content) {
    Script s;
    s.id = id;
    s.name = id;
    // The process id in the file name keeps the stored path different between test processes.
    s.file = "ops/" + id + "_" + std::to_string(getpid()) + ".sh";
    s.os = "linux";
    s.custom = true;
    ASSERT_TRUE(fx_.store().UpsertScript(content, s).ok());
  }

  // On a failed start the EXPECT has already recorded the failure; lines is left untouched and a
  // default-constructed Run is returned.
  tess::Run run(Runner& runner, const RunRequest& req, std::vector<std::string>& lines) {
    auto started = runner.Start(req);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (!started.ok()) return {};
    tess::Run r = waitRun(runner, started->id, 60s);
    // Lines are read only after waitRun returns, so they hold the run's whole output.
    lines = runLines(runner, started->id);
    return r;
  }

  // fx_ supplies the store shared by hosts, scripts and runs; keys_ is the folder where generated
  // key files are written.
  test::RunFixture fx_;
  test::TempDir keys_;
};

TEST_F(SshLoginRunTest, AKeyHostBehindAJumpHostRunsAScriptAndItsSecretsStayOutOfTheRun) {
  auto key = test::makeSshKey(keys_.path(), "id_run", "ecdsa", "run passphrase");
  ASSERT_TRUE(key.ok()) << key.error().message;
  auto jump = startPeer({});
  ASSERT_TRUE(jump);
  SshdOptions innerOptions;
  // The inner server accepts only public keys, so the run can log in only with the stored private
  // key and its passphrase.
  innerOptions.password = false;
  innerOptions.keyboardInteractive = false;
  innerOptions.authorizedKeys = key->publicLine;
  innerOptions.listenAddr = "127.0.0.2";
  auto inner = startPeer(innerOptions);
  ASSERT_TRUE(inner);

  Host bastion = jump->host();
  bastion.id = "bastion";
  bastion.name = "bastion";
  ASSERT_TRUE(fx_.store().UpsertHost(bastion).ok());
  Host target = inner->host();
  target.id = "inner";
  target.name = "inner";
  // With the password cleared, key authentication is the only way in.
  target.password.clear();
  target.authMethod = "key";
  target.privateKey = key->privateText;
  target.passphrase = "run passphrase";
  // Matches the id given to the bastion host stored at 89.
  target.jumpHostId = "bastion";
  ASSERT_TRUE(fx_.store().UpsertHost(target).ok());

  addScript("who", "#!/bin/bash\necho \"ran as $(id -un) on $SSH_CONNECTION\"\n");
  Runner runner(fx_.store());
  std::vector<std::string> lines;
  tess::Run r = run(runner, runRequest("who", "inner"), lines);
  EXPECT_EQ(r.status, "success") << joined(lines);
  ASSERT_FALSE(lines.empty());
  // The first line names the target, its OS, key authentication and the jump host with its own
  // port.
  EXPECT_EQ(lines[0], "[SSH] 连接 tessatest@127.0.0.2:" + std::to_string(inner->port()) +
                          " (linux，私钥认证，经跳板机 tessatest@127.0.0.1:" + std::to_string(jump->port()) + ")...");
  // The inner server saw the connection arrive at its own address.
  const std::string ran = "ran as tessatest on ";
  auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(ran, 0) == 0; });
  ASSERT_NE(line, lines.end()) << joined(lines);
  EXPECT_NE(line->find(" 127.0.0.2 " + std::to_string(inner->port())), std::string::npos) << *line;

  // Neither the key nor its passphrase reaches the run's lines, its log or its record.
  std::string all = joined(lines) + joined(test::logLines(fx_.store(), r.id));
  // Every stored run record is searched, not just this one.
  for (const tess::Run& rec : fx_.store().Runs()) all += rec.args + rec.target + rec.targetOS;
  EXPECT_EQ(all.find("run passphrase"), std::string::npos);
  EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(SshLoginRunTest, ARunWhoseHostStopsAnsweringEndsFailedAfterThreeKeepAlives) {
  auto peer = startPeer({});
  ASSERT_TRUE(peer);
  Host h = peer->host();
  h.id = "h";
  ASSERT_TRUE(fx_.store().UpsertHost(h).ok());
  // Prints once, then stays silent far longer than the keep-alives allow.
  addScript("quiet", "#!/bin/bash\necho started\nsleep 120\necho never\n");

  SshExecOptions options;
  // With a 300ms interval, three unanswered keep-alives take about a second once the host freezes,
  // well inside the 30s wait at 153.
  options.keepAlive = 300ms;
  RunnerOptions runnerOptions;
  runnerOptions.executors.ssh = sshExecutor(options);
  Runner runner(fx_.store(), runnerOptions);
  auto started = runner.Start(runRequest("quiet", "h"));
  ASSERT_TRUE(started.ok()) << started.error().message;
  // Freeze the host once the script has printed: the connection stays open and silent.
  auto live = runner.Live(started->id);
  ASSERT_TRUE(live);
  // The replay gives the lines already produced; the follower then delivers later output in
  // pieces.
  Subscription sub = live->subscribe();
  std::vector<std::string> lines = sub.replay.lines();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::find(lines.begin(), lines.end(), "started") == lines.end() &&
         std::chrono::steady_clock::now() < deadline) {
    RunFollower::Piece piece;
    // Waits up to 1s for a piece; an ended run stops the loop, and the assert at 151 then reports
    // whether "started" was seen.
    if (sub.follower->take(piece, 1s) == RunFollower::Take::Ended) break;
    std::string_view text = piece.text;
    // Only text ended by a newline becomes a line here; anything after the last newline in a piece
    // is not kept.
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1))
      lines.emplace_back(text.substr(0, nl));
  }
  ASSERT_NE(std::find(lines.begin(), lines.end(), "started"), lines.end()) << joined(lines);
  // Freezing only after "started" puts the script inside its sleep 120, so the connection is open
  // but silent.
  peer->freeze(true);
  tess::Run r = waitRun(runner, started->id, 30s);
  // Unfrozen as soon as the run has ended; runLines below reads from the runner, not the peer.
  peer->freeze(false);
  lines = runLines(runner, started->id);
  EXPECT_EQ(r.status, "failed") << joined(lines);
  auto line = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("连续 3 次 SSH 保活") != std::string::npos; });
  EXPECT_NE(line, lines.end()) << joined(lines);
  // "never" cannot appear because the run ended long before the 120s sleep finished.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "never"), lines.end());
}

}  // namespace
}  // namespace tess
