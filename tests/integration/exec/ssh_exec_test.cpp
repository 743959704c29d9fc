// Runs through the Runner and the SSH executor against a real sshd on loopback: uploads, the
// remote command, output, exit codes, connection failures, a changed host key, cancellation.
// The loopback host is this machine, so the uploaded files are checked on the local disk.
#include "exec/ssh_exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "exec/live_run.h"
#include "exec/runner.h"
#include "net/ssh_client.h"
#include "support/local_os.h"
#include "support/run_fixture.h"
#include "support/silent_listener.h"
#include "support/sshd_peer.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::closedLoopbackPort;
using test::runLines;
using test::runRequest;
using test::SshdPeer;
using test::waitRun;

// A file name no other test (or earlier run of this one) uses in the shared remote folder.
std::string unique(const std::string& stem, const std::string& ext) {
  static std::atomic<int> n{0};
  return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(n++) + ext;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class SshExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto peer = SshdPeer::Start();
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    peer_ = std::move(peer).value();
    runner_ = std::make_unique<Runner>(fx_.store());
  }

  // A Linux host on the test server under `id`, changed by `edit` before it is stored.
  void addHost(const std::string& id, const std::function<void(Host&)>& edit = {}) {
    Host h = peer_->host();
    h.id = id;
    h.name = "lo-" + id;
    if (edit) edit(h);
    ASSERT_TRUE(fx_.store().UpsertHost(h).ok());
  }

  // A script with its content and companions (catalog path -> content).
  void addScript(const std::string& id, const std::string& file, const std::string& os,
                 const std::string& content, const std::vector<std::pair<std::string, std::string>>& companions = {}) {
    Script s;
    s.id = id;
    s.name = id;
    s.file = file;
    s.os = os;
    s.custom = true;
    if (!companions.empty()) s.files.push_back(file);
    for (const auto& [path, text] : companions) {
      s.files.push_back(path);
      ASSERT_TRUE(fx_.store().PutScriptFile(path, text).ok());
    }
    ASSERT_TRUE(fx_.store().UpsertScript(content, s).ok());
  }

  // Starts a run and waits for its end; the lines come back through `lines`.
  tess::Run run(const RunRequest& req, std::vector<std::string>& lines) {
    auto started = runner_->Start(req);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (!started.ok()) return {};
    tess::Run r = waitRun(*runner_, started->id);
    lines = runLines(*runner_, started->id);
    return r;
  }

  std::string port() const { return std::to_string(peer_->port()); }
  std::string firstLine(const std::string& os = "linux") const {
    return "[SSH] 连接 " + peer_->user() + "@127.0.0.1:" + port() + " (" + os + ")...";
  }

  test::RunFixture fx_;
  std::unique_ptr<SshdPeer> peer_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(SshExecTest, LinuxRunUploadsStripsCarriageReturnsQuotesEnvironmentAndReturnsTheExitCode) {
  const std::string main = unique("sys_info", ".sh"), helper = unique("helper", ".conf");
  // Saved with Windows line ends: bash would reject "exit 7\r" without the sed step.
  const std::string script =
      "#!/bin/bash\r\necho \"args:$#:$1:$2\"\r\necho \"A=$A\"\r\necho \"B=$B\"\r\n"
      "echo \"EMPTY=${EMPTY-unset}\"\r\ncat " + helper + "\r\necho oops >&2\r\nexit 7\r\n";
  addScript("si", "ops/" + main, "linux", script, {{"conf/" + helper, "from the companion\n"}});
  addHost("h1");

  RunRequest req = runRequest("si", "h1", "-v 'two words'");
  req.env = {{"A", "it's"}, {"B", "$(id) `id` \"q\" \\ ''"}, {"EMPTY", ""}};
  std::vector<std::string> lines;
  tess::Run r = run(req, lines);

  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exitCode, 7);
  ASSERT_GE(lines.size(), 4u) << joined(lines);
  EXPECT_EQ(lines[0], firstLine());
  EXPECT_EQ(lines[1], "[上传] ops/" + main);
  EXPECT_EQ(lines[2], "[上传] conf/" + helper);
  EXPECT_EQ(lines[3], "[远端执行] ops/" + main + " -v 'two words'");
  for (const std::string& want : {std::string("args:2:-v:two words"), std::string("A=it's"),
                                  std::string("B=$(id) `id` \"q\" \\ ''"), std::string("EMPTY=unset"),
                                  std::string("from the companion"), std::string("oops")}) {
    EXPECT_TRUE(has(lines, want)) << want << "\n" << joined(lines);
  }
  EXPECT_FALSE(anyStartsWith(lines, "[执行错误]")) << joined(lines);
  EXPECT_TRUE(anyStartsWith(lines, "[结束] 退出码=7 状态=failed")) << joined(lines);

  // Both files sit flat in the remote folder; the script lost its carriage returns there.
  std::string stripped = script;
  stripped.erase(std::remove(stripped.begin(), stripped.end(), '\r'), stripped.end());
  EXPECT_EQ(test::readText("/tmp/tessaline/" + main), stripped);
  EXPECT_EQ(test::readText("/tmp/tessaline/" + helper), "from the companion\n");
}

TEST_F(SshExecTest, InterpreterFollowsTheLanguageAndAPowerShellScriptFailsAfterItsUpload) {
  const std::string py = unique("hello", ".py"), ps = unique("name", ".ps1");
  addScript("py", "ops/" + py, "linux", "import sys\nprint('py', sys.argv[1:])\n");
  addScript("ps", "ops/" + ps, "linux", "Write-Output hi\n");
  addHost("h1");

  std::vector<std::string> lines;
  tess::Run r = run(runRequest("py", "h1", "x"), lines);
  EXPECT_EQ(r.status, "success") << joined(lines);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(has(lines, "py ['x']")) << joined(lines);

  // Names go into the command line bare, so one that is not a shell name is refused.
  RunRequest badEnv = runRequest("py", "h1");
  badEnv.env = {{"X;id", "1"}};
  r = run(badEnv, lines);
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(has(lines, "[执行错误] 环境变量名无效: \"X;id\"")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[远端执行]")) << joined(lines);

  r = run(runRequest("ps", "h1"), lines);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(has(lines, "[上传] ops/" + ps)) << joined(lines);
  EXPECT_TRUE(has(lines, "[执行错误] 语言 powershell 不支持 linux 目标")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[远端执行]")) << joined(lines);
  EXPECT_EQ(test::readText("/tmp/tessaline/" + ps), "Write-Output hi\n");
}

TEST_F(SshExecTest, AWindowsHostOverSshGetsThePowerShellFolderCommand) {
  // This server has no PowerShell: the folder command is the first to reach it and fails with
  // the shell's complaint about it.
  addScript("w", "win/" + unique("name", ".ps1"), "windows", "Write-Output hi\n");
  addHost("hw", [](Host& h) {
    h.os = "windows";
    h.transport = "ssh";
  });
  std::vector<std::string> lines;
  tess::Run r = run(runRequest("w", "hw"), lines);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(lines.at(0), firstLine("windows"));
  EXPECT_TRUE(anyStartsWith(lines, "[执行错误] 创建远端目录失败: 远端命令退出码 127: ")) << joined(lines);
  EXPECT_NE(joined(lines).find("powershell"), std::string::npos) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
}

TEST_F(SshExecTest, ConnectionFailuresCarryTheCause) {
  addScript("s", "ops/" + unique("s", ".sh"), "linux", "echo never\n");
  addHost("wrong-pw", [](Host& h) { h.password = "not-the-password"; });
  const int closed = closedLoopbackPort();
  addHost("refused", [&](Host& h) { h.port = closed; });

  for (const char* id : {"wrong-pw", "refused"}) {
    // The cause is the SSH client's own text, passed on unchanged.
    Host host = *fx_.store().Host(id);
    test::TempDir scratch;
    auto direct = sshClientTimeout(15s, host, SshTrust{sshKnownHostsFile(scratch.path().string())});
    ASSERT_FALSE(direct.ok()) << id;
    ASSERT_FALSE(direct.error().message.empty());

    std::vector<std::string> lines;
    tess::Run r = run(runRequest("s", id), lines);
    EXPECT_EQ(r.status, "failed") << id;
    EXPECT_EQ(r.exitCode, -1) << id;
    EXPECT_TRUE(has(lines, "[执行错误] SSH 连接失败: " + direct.error().message)) << joined(lines);
    EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  }
}

TEST_F(SshExecTest, AChangedHostKeyIsRefusedBeforeAnyUpload) {
  const std::string name = unique("keyed", ".sh");
  addScript("k", "ops/" + name, "linux", "echo first\n");
  addHost("h1");
  std::vector<std::string> lines;
  ASSERT_EQ(run(runRequest("k", "h1"), lines).status, "success") << joined(lines);

  ASSERT_TRUE(peer_->RestartWithSecondKey().ok());
  addScript("k", "ops/" + name, "linux", "echo second\n");
  tess::Run r = run(runRequest("k", "h1"), lines);
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(anyStartsWith(lines, "[执行错误] SSH 连接失败: ")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  EXPECT_EQ(test::readText("/tmp/tessaline/" + name), "echo first\n");
}

TEST_F(SshExecTest, CancelAndStopAllCloseTheConnectionOfALongCommand) {
  addScript("long", "ops/" + unique("long", ".sh"), "linux", "echo started\nsleep 60\necho late\n");
  addHost("h1");

  auto waitStarted = [&](const std::string& id) {
    for (int i = 0; i < 300 && !has(runLines(*runner_, id), "started"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(has(runLines(*runner_, id), "started")) << joined(runLines(*runner_, id));
  };
  auto a = runner_->Start(runRequest("long", "h1"));
  auto b = runner_->Start(runRequest("long", "h1"));
  ASSERT_TRUE(a.ok() && b.ok());
  waitStarted(a->id);
  waitStarted(b->id);

  // The remote sleep lasts a minute; only a closed connection ends these runs within seconds.
  auto cancelAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(runner_->Cancel(a->id).ok());
  tess::Run ra = waitRun(*runner_, a->id, 3s);
  auto took = std::chrono::steady_clock::now() - cancelAt;
  EXPECT_EQ(ra.status, "canceled");
  EXPECT_EQ(ra.exitCode, -1);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(has(runLines(*runner_, a->id), "[已取消]"));
  EXPECT_FALSE(anyStartsWith(runLines(*runner_, a->id), "[执行错误]")) << joined(runLines(*runner_, a->id));

  runner_->StopAll(5s);
  tess::Run rb = waitRun(*runner_, b->id, 1s);
  EXPECT_EQ(rb.status, "canceled");
  EXPECT_FALSE(has(runLines(*runner_, b->id), "late"));
}

TEST_F(SshExecTest, ConcurrentRunsOfOneScriptOnOneHostEachRunTheWholeScript) {
  // Every run uploads the same remote file. Were it rewritten in place, a run could find it
  // empty or half written and end "success" having run nothing.
  std::string body = "#!/bin/bash\n";
  for (int i = 0; i < 200; ++i) body += "# filler line " + std::to_string(i) + " of the script body\n";
  body += "echo \"done $1\"\n";
  addScript("same", "ops/" + unique("same", ".sh"), "linux", body);
  addHost("h1");
  constexpr int kRuns = 24;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    auto r = runner_->Start(runRequest("same", "h1", std::to_string(i)));
    ASSERT_TRUE(r.ok());
    ids.push_back(r->id);
  }
  for (int i = 0; i < kRuns; ++i) {
    tess::Run r = waitRun(*runner_, ids[i]);
    std::vector<std::string> lines = runLines(*runner_, ids[i]);
    EXPECT_EQ(r.status, "success") << joined(lines);
    EXPECT_TRUE(has(lines, "done " + std::to_string(i))) << joined(lines);
  }
}

TEST_F(SshExecTest, AFailedUploadStopsTheRunWithTheHostsComplaint) {
  // A folder where the script should land: the host cannot replace it with the file.
  const std::string name = unique("blocked", ".sh");
  // Made as the test account, so that the remote folder stays the account's own.
  test::TempDir scratch;
  auto client = sshClientTimeout(15s, peer_->host(), SshTrust{sshKnownHostsFile(scratch.path().string())});
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto made = (*client)->Run("mkdir -p /tmp/tessaline/" + name + "/inside");
  ASSERT_TRUE(made.ok() && made->exitStatus == 0);
  addScript("b", "ops/" + name, "linux", "echo never\n");
  addHost("h1");
  std::vector<std::string> lines;
  tess::Run r = run(runRequest("b", "h1"), lines);
  std::filesystem::remove_all("/tmp/tessaline/" + name);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(has(lines, "[执行错误] 上传 ops/" + name + " 失败: 远端命令退出码 1")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[远端执行]")) << joined(lines);
  // The copy on its way does not stay behind.
  for (const auto& e : std::filesystem::directory_iterator("/tmp/tessaline"))
    EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos) << e.path();
}

TEST_F(SshExecTest, PortZeroIsDialledOn22WhileTheFirstLineShowsZero) {
  Host h;
  h.addr = "127.0.0.1";
  h.port = 0;
  EXPECT_EQ(sshAddress(h), "127.0.0.1:22");

  addScript("s", "ops/" + unique("p", ".sh"), "linux", "echo x\n");
  addHost("p0", [](Host& host) { host.port = 0; });
  // The store turns 0 into 22 on save, so the executor gets the record with 0 directly here.
  Host stored = *fx_.store().Host("p0");
  ASSERT_EQ(stored.port, 22);

  // Hold port 22 on loopback when it is free: the executor must knock there.
  test::SilentListener on22(22);
  auto l = std::make_shared<tess::Run>();
  Host zero = stored;
  zero.port = 0;
  Script script = *fx_.store().Script("s");
  RunRequest req = runRequest("s", "p0");
  std::FILE* log = std::tmpfile();
  liveRun live(l, fx_.store(), log);
  std::thread releaser;
  if (on22.ok()) {
    releaser = std::thread([&] {
      on22.waitHeld(1, 20s);
      on22.release();
    });
  }
  ExecResult res = execSSH(ExecCall{fx_.store(), live.cancel(), live, script, req, zero});
  if (releaser.joinable()) releaser.join();
  std::vector<std::string> lines = live.subscribe().snapshot;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[SSH] 连接 " + peer_->user() + "@127.0.0.1:0 (linux)...");
  EXPECT_EQ(res.exitCode, -1);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->message.rfind("SSH 连接失败: ", 0), 0u) << res.err->message;
  if (on22.ok()) {
    EXPECT_EQ(on22.accepted(), 1);
  } else {
    // Something else owns port 22 here; the cause still names the address dialled when refused.
    if (res.err->code == ECONNREFUSED) {
      EXPECT_NE(res.err->message.find("127.0.0.1:22"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tess
