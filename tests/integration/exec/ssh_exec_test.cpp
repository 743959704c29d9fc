// Runs through the Runner and the SSH executor against a real sshd on loopback: uploads, the
// remote command, output, exit codes, connection failures, a changed host key, cancellation.
// The loopback host is this machine, so the uploaded files are checked on the local disk.
#include "exec/ssh_exec.h"

#include "exec/host_settings.h"
#include "exec/ssh_commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "exec/live_run.h"
#include "exec/runner.h"
#include "net/ssh_client.h"
#include "support/local_os.h"
#include "support/run_fixture.h"
#include "support/dropbear_peer.h"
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

// The test account's working folder on this machine as a host.
std::string remoteDir() { return test::testAccountRemoteDir(); }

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
    auto peer = SshdPeer::start();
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
  EXPECT_EQ(test::readText(remoteDir() + "/" + main), stripped);
  EXPECT_EQ(test::readText(remoteDir() + "/" + helper), "from the companion\n");
  // The folder belongs to the login account alone.
  struct stat st {};
  ASSERT_EQ(lstat(remoteDir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, getpwnam(peer_->user().c_str())->pw_uid);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
}

TEST_F(SshExecTest, VariablesReachTheScriptWithoutStandingInAnyCommandLineOfTheHost) {
  // Every account of a host can read every process's command line; a password parameter there
  // would be out. The script counts the command lines that hold the value while it runs (the
  // pattern comes from a builtin, so the count's own grep does not hold it either).
  const std::string secret = unique("s3cret", "");
  const std::string main = unique("envcheck", ".sh");
  addScript("ev", "ops/" + main, "linux",
            "echo \"have:$PW\"\n"
            "n=$(for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < \"$f\" 2>/dev/null; echo; done |"
            " grep -cF -f <(printf '%s\\n' \"$PW\"))\n"
            "echo \"seen:$n\"\n"
            "ls -A | grep -c '^\\.env-' || true\n");
  addHost("he");
  RunRequest req = runRequest("ev", "he");
  req.env = {{"PW", secret}};
  std::vector<std::string> lines;
  tess::Run r = run(req, lines);
  EXPECT_EQ(r.status, "success") << joined(lines);
  EXPECT_TRUE(has(lines, "have:" + secret)) << joined(lines);
  EXPECT_TRUE(has(lines, "seen:0")) << joined(lines);
  // The file the values came in is gone before the script starts.
  EXPECT_TRUE(has(lines, "0")) << joined(lines);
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
  EXPECT_EQ(test::readText(remoteDir() + "/" + ps), "Write-Output hi\n");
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

TEST_F(SshExecTest, AWindowsFileNameThatWouldBreakTheUploadCommandIsNotSent) {
  // The host's shell parses the upload command before PowerShell does: a quote or a percent
  // sign in the name could end the text and run something else, so nothing is sent at all.
  for (const char* name : {"a\" & whoami & rem .ps1", "100%PATH%.ps1"}) {
    addScript("wq", std::string("win/") + name, "windows", "Write-Output hi\n");
    addHost("hwq", [](Host& h) {
      h.os = "windows";
      h.transport = "ssh";
    });
    std::vector<std::string> lines;
    tess::Run r = run(runRequest("wq", "hwq"), lines);
    EXPECT_EQ(r.status, "failed") << name;
    EXPECT_NE(joined(lines).find("文件名含有不能安全传给 Windows 命令行的字符"), std::string::npos)
        << joined(lines);
    EXPECT_EQ(joined(lines).find("创建远端目录"), std::string::npos) << joined(lines);
  }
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
    auto direct = SshClient::connect(*sshEndpointOf(host, {}), SshTrust{sshKnownHostsFile(scratch.path().string())}, 15s);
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

  ASSERT_TRUE(peer_->restartWithSecondKey().ok());
  addScript("k", "ops/" + name, "linux", "echo second\n");
  tess::Run r = run(runRequest("k", "h1"), lines);
  EXPECT_EQ(r.status, "failed");
  EXPECT_TRUE(anyStartsWith(lines, "[执行错误] SSH 连接失败: ")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  EXPECT_EQ(test::readText(remoteDir() + "/" + name), "echo first\n");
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
  auto client = SshClient::connect(peer_->endpoint(), SshTrust{sshKnownHostsFile(scratch.path().string())}, 15s);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto made = (*client)->run("mkdir -p -m 700 " + remoteDir() + " && mkdir -p " + remoteDir() + "/" + name + "/inside");
  ASSERT_TRUE(made.ok() && made->exitStatus == 0);
  addScript("b", "ops/" + name, "linux", "echo never\n");
  addHost("h1");
  std::vector<std::string> lines;
  tess::Run r = run(runRequest("b", "h1"), lines);
  std::filesystem::remove_all(remoteDir() + "/" + name);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_TRUE(has(lines, "[执行错误] 上传 ops/" + name + " 失败: 远端命令退出码 1")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[远端执行]")) << joined(lines);
  // The copy on its way does not stay behind.
  for (const auto& e : std::filesystem::directory_iterator(remoteDir()))
    EXPECT_EQ(e.path().filename().string().rfind(".upload-", 0), std::string::npos) << e.path();
}

TEST_F(SshExecTest, PortZeroIsDialledOn22WhileTheFirstLineShowsZero) {
  Host h;
  h.addr = "127.0.0.1";
  h.port = 0;
  EXPECT_EQ(sshAddress(*sshEndpointOf(h, {})), "127.0.0.1:22");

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
  LiveRun live(l, fx_.store(), log);
  std::thread releaser;
  if (on22.ok()) {
    releaser = std::thread([&] {
      on22.waitHeld(1, 20s);
      on22.release();
    });
  }
  ExecResult res =
      execSSH(ExecCall{fx_.store(), live.cancel().get_token(), live, script, req, zero});
  if (releaser.joinable()) releaser.join();
  std::vector<std::string> lines = live.subscribe().replay.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[SSH] 连接 " + peer_->user() + "@127.0.0.1:0 (linux)...");
  EXPECT_EQ(res.exitCode, -1);
  ASSERT_TRUE(res.err.has_value());
  EXPECT_EQ(res.err->message.rfind("SSH 连接失败: ", 0), 0u) << res.err->message;
  if (on22.ok()) {
    // A connection closed before the server's version line is tried again a few times (and
    // other programs on this machine may knock on port 22 too).
    EXPECT_GE(on22.accepted(), 1);
  } else {
    // Something else owns port 22 here; the cause still names the address dialled when refused.
    if (res.err->code == ECONNREFUSED) {
      EXPECT_NE(res.err->message.find("127.0.0.1:22"), std::string::npos);
    }
  }
}

// Whether process `pid` still runs here (a zombie waiting for its parent does not).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Both kinds of SSH server the program meets: OpenSSH and Dropbear, each with a host record.
class SshPeersTest : public SshExecTest {
 protected:
  void SetUp() override {
    SshExecTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = test::DropbearPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    auto db = test::DropbearPeer::start();
    ASSERT_TRUE(db.ok()) << db.error().message;
    dropbear_ = std::move(db).value();
    addHost("openssh");
    Host h = dropbear_->host();
    h.id = "dropbear";
    h.name = "lo-dropbear";
    ASSERT_TRUE(fx_.store().UpsertHost(h).ok());
  }

  // The pid that a run printed after `tag` and a blank, waiting for the line a bounded time.
  pid_t pidAfter(const std::string& id, const std::string& tag) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& l : runLines(*runner_, id))
        if (l.rfind(tag + " ", 0) == 0) return static_cast<pid_t>(std::stol(l.substr(tag.size() + 1)));
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no line " << tag << ": " << joined(runLines(*runner_, id));
    return -1;
  }

  std::unique_ptr<test::DropbearPeer> dropbear_;
};

TEST_F(SshPeersTest, AScriptThatReadsItsInputSeesItsEndAtOnce) {
  addScript("reads", "ops/" + unique("reads", ".sh"), "linux",
            "cat\nif read -r line; then echo \"got $line\"; else echo no-input; fi\necho done\n");
  for (const char* host : {"openssh", "dropbear"}) {
    SCOPED_TRACE(host);
    auto started = runner_->Start(runRequest("reads", host));
    ASSERT_TRUE(started.ok());
    // Far below the time the run would wait for input that never comes.
    tess::Run r = waitRun(*runner_, started->id, 30s);
    std::vector<std::string> lines = runLines(*runner_, started->id);
    EXPECT_EQ(r.status, "success") << joined(lines);
    EXPECT_TRUE(has(lines, "no-input")) << joined(lines);
    EXPECT_TRUE(has(lines, "done")) << joined(lines);
    if (r.status == "running") runner_->Cancel(started->id);
  }
}

TEST_F(SshPeersTest, CancelAndStopAllEndEveryProcessTheRunStartedOnTheHost) {
  // A quiet background child and a quiet foreground command: neither writes, so neither would
  // notice a closed connection.
  addScript("quiet", "ops/" + unique("quiet", ".sh"), "linux",
            "sleep 300 >/dev/null 2>&1 &\necho \"child $!\"\necho \"self $$\"\nsleep 301\n");
  for (const char* host : {"openssh", "dropbear"}) {
    for (bool stopAll : {false, true}) {
      SCOPED_TRACE(std::string(host) + (stopAll ? " StopAll" : " Cancel"));
      auto started = runner_->Start(runRequest("quiet", host));
      ASSERT_TRUE(started.ok());
      pid_t child = pidAfter(started->id, "child"), self = pidAfter(started->id, "self");
      ASSERT_GT(child, 0);
      ASSERT_GT(self, 0);
      ASSERT_TRUE(alive(child) && alive(self));
      if (stopAll)
        runner_->StopAll(10s);
      else
        ASSERT_TRUE(runner_->Cancel(started->id).ok());
      tess::Run r = waitRun(*runner_, started->id, 10s);
      EXPECT_EQ(r.status, "canceled");
      EXPECT_EQ(r.exitCode, -1);
      EXPECT_FALSE(anyStartsWith(runLines(*runner_, started->id), "[执行错误]"))
          << joined(runLines(*runner_, started->id));
      // The run ends once its processes were told to go; give them the 3 s the cancel allows.
      for (int i = 0; i < 60 && (alive(child) || alive(self)); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(alive(child)) << "the background child " << child << " still runs";
      EXPECT_FALSE(alive(self)) << "the script " << self << " still runs";
      if (alive(child)) kill(child, SIGKILL);
      if (alive(self)) kill(self, SIGKILL);
    }
  }
}

TEST_F(SshExecTest, CancelCutsTheConnectionSetUpShort) {
  test::SilentListener silent;
  ASSERT_TRUE(silent.ok());
  addScript("s", "ops/" + unique("s", ".sh"), "linux", "echo never\n");
  addHost("mute", [&](Host& h) { h.port = silent.port(); });
  auto started = runner_->Start(runRequest("s", "mute"));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(silent.waitHeld(1, 20s));
  ASSERT_TRUE(runner_->Cancel(started->id).ok());
  // The set-up's limit is 15 s; a cancel that waited for it would miss this bound.
  tess::Run r = waitRun(*runner_, started->id, 8s);
  std::vector<std::string> lines = runLines(*runner_, started->id);
  EXPECT_EQ(r.status, "canceled") << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[执行错误]")) << joined(lines);
  silent.release();
}

// Raw connections that sit in the server's pre-login phase: each takes one of the logins in
// progress that the server allows.
class LoginHolders {
 public:
  Status hold(int port, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Error("connect failed");
      fds_.push_back(fd);
      // The version line proves that the server counts this connection as a login in progress.
      std::string got = readSome(fd);
      if (got.rfind("SSH-", 0) != 0) return Error("no version line: " + got);
    }
    return Status{};
  }
  // Lets go of every held connection and waits until the server closed its end of each.
  void release() {
    for (int fd : fds_) {
      shutdown(fd, SHUT_WR);
      while (!readSome(fd).empty()) {
      }
      close(fd);
    }
    fds_.clear();
  }
  ~LoginHolders() { release(); }

 private:
  static std::string readSome(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return "";
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::vector<int> fds_;
};

TEST(SshExecRetry, ABatchBeyondTheServersLoginLimitConnectsOnALaterAttempt) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshdOptions options;
  options.maxStartups = "2:100:2";  // beyond two logins in progress, every connection is reset
  auto peer = SshdPeer::start(options);
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  test::RunFixture fx;
  Host h = (*peer)->host();
  h.id = "few";
  h.name = "few";
  ASSERT_TRUE(fx.store().UpsertHost(h).ok());
  Script s;
  s.id = "quick";
  s.name = "quick";
  s.file = "ops/" + unique("quick", ".sh");
  s.os = "linux";
  s.custom = true;
  ASSERT_TRUE(fx.store().UpsertScript("echo ran\n", s).ok());

  // The back-off between attempts is the test's to decide: each waiting attempt is let go
  // alone, once the one before it has ended, so it finds the server free.
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, admits = 0, ended = 0;
  std::vector<std::chrono::milliseconds> delays;
  SshExecOptions sshOptions;
  sshOptions.connectPause = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    delays.push_back(d);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return admits > 0; });
    --admits;
    --waiting;
  };
  Executor inner = sshExecutor(sshOptions);
  RunnerOptions ro;
  ro.executors.ssh = [&](const ExecCall& call) {
    ExecResult r = inner(call);
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
    return r;
  };
  Runner runner(fx.store(), ro);

  LoginHolders holders;
  ASSERT_TRUE(holders.hold((*peer)->port(), 2).ok());
  constexpr int kRuns = 4;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    auto r = runner.Start(runRequest("quick", "few"));
    ASSERT_TRUE(r.ok());
    ids.push_back(r->id);
  }
  {
    // Every run was turned away and waits to try again (none gave up at once).
    std::unique_lock lock(mu);
    bool all = cv.wait_for(lock, 30s, [&] { return waiting == kRuns || ended > 0; });
    ASSERT_TRUE(all && ended == 0) << "waiting " << waiting << ", ended " << ended << "\n"
                                   << joined(runLines(runner, ids[0]));
  }
  holders.release();
  for (int round = 0; round < 3 * kRuns; ++round) {
    std::unique_lock lock(mu);
    if (ended == kRuns) break;
    int endedBefore = ended, waitingBefore = waiting;
    ++admits;
    cv.notify_all();
    // The admitted attempt ends its run, or is turned away again and waits once more.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return ended > endedBefore || (admits == 0 && waiting == waitingBefore); }));
  }
  for (const std::string& id : ids) {
    tess::Run r = waitRun(runner, id, 30s);
    std::vector<std::string> lines = runLines(runner, id);
    EXPECT_EQ(r.status, "success") << joined(lines);
    EXPECT_TRUE(has(lines, "ran")) << joined(lines);
    // The run says which attempt got through.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("[SSH] 第 ", 0) == 0 && l.find(" 次尝试连接成功") != std::string::npos && l.rfind("[SSH] 第 1 ", 0) != 0;
    })) << joined(lines);
  }
  std::lock_guard lock(mu);
  ASSERT_GE(delays.size(), static_cast<size_t>(kRuns));
  for (auto d : delays) {
    EXPECT_GE(d, 100ms);
    EXPECT_LT(d, 100ms * kSshConnectAttempts + 300ms);
  }
}

TEST(SshExecFolder, OnlyAFolderOfTheLoginAccountsOwnIsUsed) {
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = SshdPeer::privateTmpUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  test::SshdOptions options;
  options.privateTmp = true;  // this test may put anything in the host's /tmp
  auto started = SshdPeer::start(options);
  ASSERT_TRUE(started.ok()) << started.error().message;
  SshdPeer& peer = **started;
  const passwd* pw = getpwnam(peer.user().c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const std::string name = "tessaline-" + std::to_string(uid);
  const std::filesystem::path tmp = peer.hostTmp(), folder = tmp / name;

  test::RunFixture fx;
  Host h = peer.host();
  h.id = "h";
  ASSERT_TRUE(fx.store().UpsertHost(h).ok());
  Script s;
  s.id = "s";
  s.name = "s";
  s.file = "ops/s.sh";
  s.os = "linux";
  s.custom = true;
  ASSERT_TRUE(fx.store().UpsertScript("echo ran\n", s).ok());
  Runner runner(fx.store());
  auto run = [&](std::vector<std::string>& lines) {
    auto r = runner.Start(runRequest("s", "h"));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return tess::Run{};
    tess::Run done = waitRun(runner, r->id);
    lines = runLines(runner, r->id);
    return done;
  };

  // Another account ran first and made the old shared folder its own: no hindrance any more.
  std::filesystem::create_directory(tmp / "tessaline");
  chmod((tmp / "tessaline").c_str(), 0755);
  std::vector<std::string> lines;
  tess::Run r = run(lines);
  EXPECT_EQ(r.status, "success") << joined(lines);
  EXPECT_TRUE(has(lines, "ran")) << joined(lines);
  struct stat st {};
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << st.st_mode;
  EXPECT_EQ(test::readText(folder / "s.sh"), "echo ran\n");

  // A folder of that name that is not the account's own is refused before any upload.
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::filesystem::path bait = tmp / "bait";
  for (const Case& c : {
           Case{"owned by another account",
                [&] {
                  std::filesystem::create_directory(folder);
                  chmod(folder.c_str(), 0777);
                }},
           Case{"writable by others",
                [&] {
                  std::filesystem::create_directory(folder);
                  ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
                  chmod(folder.c_str(), 0777);
                }},
           Case{"writable by the group",
                [&] {
                  std::filesystem::create_directory(folder);
                  ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
                  chmod(folder.c_str(), 0770);
                }},
           Case{"a symbolic link to a folder of the account",
                [&] {
                  std::filesystem::create_directory(bait);
                  ASSERT_EQ(chown(bait.c_str(), uid, gid), 0);
                  chmod(bait.c_str(), 0700);
                  std::filesystem::create_directory_symlink(bait, folder);
                }},
       }) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(bait);
    c.make();
    r = run(lines);
    EXPECT_EQ(r.status, "failed") << joined(lines);
    EXPECT_TRUE(has(lines, "[执行错误] 创建远端目录失败: " + unsafeFolderMessage("/tmp/" + name))) << joined(lines);
    EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
    EXPECT_FALSE(std::filesystem::exists(folder / "s.sh"));
  }
  std::filesystem::remove_all(folder);
  std::filesystem::remove_all(bait);
}

}  // namespace
}  // namespace tess
