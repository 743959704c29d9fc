// Time limits on real runs: a local script and a script on a loopback sshd that would run for
// minutes, each with a background child, end at their limit with the timeout line, "failed"
// and -1, and every process the run started is gone afterwards. The loopback host is this
// machine, so the remote processes are looked up on the local process table.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "exec/runner.h"
#include "support/run_fixture.h"
#include "support/sshd_peer.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::logLines;
using test::runLines;
using test::runRequest;
using test::waitRun;

// A quiet background child and a quiet foreground command: neither notices a closed pipe or
// connection, so only the run's own ending stops them.
constexpr char kLongScript[] =
    "sleep 300 >/dev/null 2>&1 &\necho \"child $!\"\necho \"self $$\"\nsleep 301\n";

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t pidAfter(const std::vector<std::string>& lines, const std::string& tag) {
  for (const auto& l : lines)
    if (l.rfind(tag + " ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(tag.size() + 1)));
  return -1;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Starts `req` with a limit of 2 s, waits for its end and checks the end and the processes.
void expectEndedAtTheLimit(Runner& runner, Store& store, RunRequest req) {
  req.timeoutSec = 2;
  auto started = runner.Start(req);
  ASSERT_TRUE(started.ok()) << started.error().message;
  tess::Run r = waitRun(runner, started->id, 40s);
  std::vector<std::string> lines = logLines(store, started->id);
  EXPECT_EQ(r.status, "failed") << joined(lines);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.timeoutSec, 2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[超时] 运行超过 2 秒，已终止") << joined(lines);
  EXPECT_EQ(lines.back().rfind("[结束] 退出码=-1 状态=failed", 0), 0u) << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[已取消]"), 0) << "a timeout is no cancel";
  pid_t child = pidAfter(lines, "child"), self = pidAfter(lines, "self");
  ASSERT_GT(child, 0) << joined(lines);
  ASSERT_GT(self, 0) << joined(lines);
  // The run ends once its processes were told to go; they get the few seconds a cancel allows.
  for (int i = 0; i < 100 && (alive(child) || alive(self)); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alive(child)) << "the background child " << child << " still runs";
  EXPECT_FALSE(alive(self)) << "the script " << self << " still runs";
  if (alive(child)) kill(child, SIGKILL);
  if (alive(self)) kill(self, SIGKILL);
}

TEST(RunTimeLimit, ALocalRunEndsAtItsLimitWithEveryProcess) {
  test::RunFixture fx;
  fx.addScript("long", "linux/long.sh", "linux", kLongScript);
  Runner runner(fx.store(), RunnerOptions{{}, {}, "linux"});
  expectEndedAtTheLimit(runner, fx.store(), runRequest("long"));
}

TEST(RunTimeLimit, AnSshRunEndsAtItsLimitWithEveryRemoteProcess) {
  if (auto why = test::SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto peer = test::SshdPeer::start();
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  test::RunFixture fx;
  // Runs of the test account share one remote folder: the file name is this process's own.
  Script s;
  s.id = "long";
  s.name = "long";
  s.file = "ops/long_limit_" + std::to_string(getpid()) + ".sh";
  s.os = "linux";
  s.custom = true;
  ASSERT_TRUE(fx.store().UpsertScript(kLongScript, s).ok());
  Host h = (*peer)->host();
  h.id = "lo";
  h.name = "lo-sshd";
  ASSERT_TRUE(fx.store().UpsertHost(h).ok());
  Runner runner(fx.store());
  expectEndedAtTheLimit(runner, fx.store(), runRequest("long", "lo"));
}

}  // namespace
}  // namespace tess
