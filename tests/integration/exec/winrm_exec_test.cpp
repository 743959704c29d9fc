// Runs through the Runner and the WinRM executor against the WinRM test service: the folder,
// uploads in base64 pieces, the run command, both output streams, exit codes, a host without
// remoting, an unreachable host, and cancellation during uploads and while the script runs.
#include "exec/winrm_exec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "exec/runner.h"
#include "net/winrm/commands.h"
#include "support/run_fixture.h"
#include "support/winrm_peer.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::runLines;
using test::runRequest;
using test::waitRun;
using test::WinrmPeer;

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 only matches at the start, so this is a starts-with test.
bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class WinrmExecTest : public ::testing::Test {
 protected:
  // Each call makes a new peer and a new Runner over the same store. An ASSERT failure here
  // returns only from this helper, so callers that go on check HasFatalFailure, as at 370.
  void start(const test::WinrmPeerOptions& opts = {}) {
    peer_ = WinrmPeer::start(opts);
    ASSERT_TRUE(peer_);
    runner_ = std::make_unique<Runner>(fx_.store());
  }

  void addHost(const std::string& id, int port) {
    Host h;
    h.id = id;
    h.name = id;
    h.addr = "127.0.0.1";
    h.port = port;
    h.user = WinrmPeer::qualifiedUser();
    h.password = WinrmPeer::kPassword;
    h.os = "windows";
    h.transport = "winrm";
    ASSERT_TRUE(fx_.store().UpsertHost(h).ok());
  }

  // The main script file is put first in files only when companions are given; companion contents
  // are stored before the script so its file list refers to stored files.
  void addScript(const std::string& id, const std::string& file, const std::string& content,
                 const std::vector<std::pair<std::string, std::string>>& companions = {}) {
    Script s;
    s.id = id;
    s.name = id;
    s.file = file;
    s.os = "windows";
    s.custom = true;
    if (!companions.empty()) s.files.push_back(file);
    for (const auto& [path, text] : companions) {
      s.files.push_back(path);
      ASSERT_TRUE(fx_.store().PutScriptFile(path, text).ok());
    }
    ASSERT_TRUE(fx_.store().UpsertScript(content, s).ok());
  }

  // Same pattern as a started run elsewhere: a failed start is recorded by the EXPECT and a
  // default-constructed Run comes back.
  tess::Run run(const RunRequest& req, std::vector<std::string>& lines) {
    auto started = runner_->Start(req);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (!started.ok()) return {};
    tess::Run r = waitRun(*runner_, started->id);
    lines = runLines(*runner_, started->id);
    return r;
  }

  // Expected first line of every run that connects: the qualified user, the peer's address and
  // port, and plain HTTP.
  std::string firstLine(int port) const {
    return "[WinRM] 连接 " + WinrmPeer::qualifiedUser() + "@127.0.0.1:" + std::to_string(port) +
           " (https=false)...";
  }

  test::RunFixture fx_;
  std::unique_ptr<WinrmPeer> peer_;
  std::unique_ptr<Runner> runner_;
};

TEST_F(WinrmExecTest, RunUploadsInPiecesStreamsBothOutputsAndReturnsTheExitCode) {
  start();
  addHost("w1", peer_->port());
  // 10,000 bytes of companion make three upload commands; the empty one makes one.
  std::string big(10000, 'z');
  addScript("ps", "win/name.ps1", "out hello\nerr warn: low disk\nenv A\nargs\noutn tail\nexit 3\n",
            {{"conf/big.dat", big}, {"conf/empty.txt", ""}});

  // "-Name web" is the argument line; it is echoed back by the script's args directive and shown
  // on the run line at 288.
  RunRequest req = runRequest("ps", "w1", "-Name web");
  req.env = {{"A", "it's"}, {"EMPTY", ""}};
  std::vector<std::string> lines;
  tess::Run r = run(req, lines);

  // A non-zero exit code, 3 here, gives the status failed while the run itself completed without
  // an execution error.
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_GE(lines.size(), 5u) << joined(lines);
  EXPECT_EQ(lines[0], firstLine(peer_->port()));
  EXPECT_EQ(lines[1], "[上传] win/name.ps1");
  EXPECT_EQ(lines[2], "[上传] conf/big.dat");
  EXPECT_EQ(lines[3], "[上传] conf/empty.txt");
  EXPECT_EQ(lines[4], "[远端执行] win/name.ps1 -Name web");
  // One expected line for each output directive of the script, taken from both the standard and
  // error streams.
  for (const char* want : {"hello", "warn: low disk", "it's", "-Name web", "tail"}) {
    EXPECT_TRUE(has(lines, want)) << want << "\n" << joined(lines);
  }
  EXPECT_FALSE(anyStartsWith(lines, "[执行错误]")) << joined(lines);

  // The companion's folder prefix is dropped on the host: conf/big.dat lands directly in the
  // remote folder.
  EXPECT_EQ(readFile(peer_->hostPath("C:\\Windows\\Temp\\tessaline\\big.dat")), big);
  EXPECT_TRUE(std::filesystem::exists(peer_->hostPath("C:\\Windows\\Temp\\tessaline\\empty.txt")));
  EXPECT_EQ(readFile(peer_->hostPath("C:\\Windows\\Temp\\tessaline\\empty.txt")), "");

  auto cmds = peer_->commands();
  // 1 + 2 + 4 + 2 + 1 is 10 commands in all.
  ASSERT_EQ(cmds.size(), 1u + 2u + 4u + 2u + 1u)
      << "folder, script and check, 3 pieces and check, empty file and check, run";
  EXPECT_EQ(cmds.front(), windowsMkdirCommand(kWindowsRemoteDir));
  // Index 1 is the script's single upload and index 2 checks its digest before anything else is
  // sent.
  EXPECT_EQ(cmds[2], winrmDigestCommand("C:\\Windows\\Temp\\tessaline\\name.ps1"));
  EXPECT_EQ(cmds.back().rfind("powershell -NoProfile -ExecutionPolicy Bypass -EncodedCommand ", 0), 0u);
  // A's value it's becomes 'it''s' by doubling the single quote, and EMPTY gets no assignment in
  // the script at all.
  EXPECT_EQ(peer_->powershellScripts(),
            std::vector<std::string>{"[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
                                     "$env:A='it''s'; "
                                     "& 'C:\\Windows\\Temp\\tessaline\\name.ps1' -Name web"});
}

TEST_F(WinrmExecTest, HostileValuesAndArgumentsReachPowerShellUnchanged) {
  // Each value and the argument line hold what would end a double-quoted command line on the
  // host and start a command of its own there.
  start();
  addHost("w1", peer_->port());
  addScript("ps", "win/name.ps1", "env A\nenv B\nenv C\nargs\n");
  const std::string a = "x\" & whoami & rem ";
  const std::string b = "it's %PATH% ^& \"中\" | calc";
  const std::string c = "a’; whoami; ‘b";  // PowerShell's typographic single quotes
  const std::string args = "-Name \"web 1\" -Note 'say \"hi\" & bye'";
  RunRequest req = runRequest("ps", "w1", args);
  req.env = {{"A", a}, {"B", b}, {"C", c}};
  std::vector<std::string> lines;
  tess::Run r = run(req, lines);

  EXPECT_EQ(r.status, "success") << joined(lines);
  // The streamed front() is evaluated only when the check fails, that is when the list is
  // non-empty.
  EXPECT_TRUE(peer_->injected().empty()) << peer_->injected().front();
  EXPECT_EQ(peer_->powershellScripts(),
            std::vector<std::string>{
                "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
                "$env:A='x\" & whoami & rem '; $env:B='it''s %PATH% ^& \"中\" | calc'; "
                "$env:C='a’’; whoami; ‘‘b'; "
                "& 'C:\\Windows\\Temp\\tessaline\\name.ps1' " + args});
  ASSERT_GE(lines.size(), 7u) << joined(lines);
  EXPECT_EQ(lines[2], "[远端执行] win/name.ps1 " + args);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 7),
            (std::vector<std::string>{a, b, c, args}))
      << joined(lines);
}

TEST_F(WinrmExecTest, FileNameThatWouldBreakTheUploadCommandIsNotSent) {
  start();
  addHost("w1", peer_->port());
  // Both names hold characters that would end or expand a quoted command line on the host.
  for (const std::string bad : {"conf/a\" & whoami & rem .txt", "conf/%PATH%.txt"}) {
    // Reusing the id "ps" replaces the script from the previous pass.
    addScript("ps", "win/ok.ps1", "out ran\n", {{bad, "x"}});
    std::vector<std::string> lines;
    tess::Run r = run(runRequest("ps", "w1"), lines);
    EXPECT_EQ(r.status, "failed") << joined(lines);
    EXPECT_TRUE(anyStartsWith(lines, "[执行错误] 上传 " + bad + " 失败: 文件名含有")) << joined(lines);
    EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  }
  // Not even the folder command was sent, so each bad name is rejected before the connection is
  // used.
  EXPECT_TRUE(peer_->commands().empty());
  EXPECT_TRUE(peer_->injected().empty());
}

TEST_F(WinrmExecTest, DropAfterTheHostTookARequestFailsTheRunWithoutResending) {
  // 9,000 bytes are two upload pieces. The service appends the second and drops the connection
  // unanswered; sending the piece again would leave 13,500 bytes. Likewise a Receive whose
  // output was handed over and lost: asking again would skip that output.
  struct Case {
    // True drops after a command request matching marker; false drops after a Receive for the
    // request matching marker.
    bool afterCommand;
    const char* marker;
  };
  std::string big = "out first\nout second\n";
  // The header is 21 bytes, so 8,979 '#' bring the script to exactly 9,000 bytes.
  big += std::string(9000 - big.size(), '#');
  for (const Case& c : {Case{true, "'Append'"}, Case{false, "-EncodedCommand"}}) {
    test::WinrmPeerOptions opts;
    (c.afterCommand ? opts.dropAfterCommand : opts.dropAfterReceive) = c.marker;
    // The previous pass's peer is released before the next one is started.
    peer_.reset();
    start(opts);
    ASSERT_FALSE(HasFatalFailure());
    // Each pass stores its own host so the two runs do not share one.
    std::string host = std::string("w-") + (c.afterCommand ? "upload" : "output");
    addHost(host, peer_->port());
    addScript("big", "win/big.ps1", big);
    std::vector<std::string> lines;
    tess::Run r = run(runRequest("big", host), lines);

    EXPECT_EQ(r.status, "failed") << c.marker << "\n" << joined(lines);
    EXPECT_EQ(r.exitCode, -1);
    auto err = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[执行错误] ", 0) == 0; });
    ASSERT_NE(err, lines.end()) << joined(lines);
    // The error must say the request was not resent.
    EXPECT_NE(err->find("未重发"), std::string::npos) << *err;
    auto cmds = peer_->commands();
    if (c.afterCommand) {
      EXPECT_EQ(err->rfind("[执行错误] 上传 win/big.ps1 失败: ", 0), 0u) << *err;
      EXPECT_FALSE(anyStartsWith(lines, "[远端执行]")) << joined(lines);
      // Exactly one Append command reached the host, and the file holds 9,000 bytes rather than
      // the 13,500 that resending would leave.
      EXPECT_EQ(std::count_if(cmds.begin(), cmds.end(),
                              [](const std::string& s) { return s.find("'Append'") != s.npos; }),
                1);
      EXPECT_EQ(readFile(peer_->hostPath("C:\\Windows\\Temp\\tessaline\\big.ps1")).size(), 9000u);
    } else {
      EXPECT_TRUE(anyStartsWith(lines, "[远端执行]")) << joined(lines);
      EXPECT_EQ(peer_->powershellScripts().size(), 1u) << "the script ran once";
    }
  }
}

TEST_F(WinrmExecTest, UploadThatArrivedIncompleteIsNotRun) {
  test::WinrmPeerOptions opts;
  // The service keeps less than each Append sends, so the file on the host ends up shorter than
  // the script.
  opts.shortAppend = true;
  start(opts);
  addHost("w1", peer_->port());
  addScript("big", "win/big.ps1", "out ran\n" + std::string(9000, '#'));
  std::vector<std::string> lines;
  tess::Run r = run(runRequest("big", "w1"), lines);
  EXPECT_EQ(r.status, "failed") << joined(lines);
  // The digest check fails the upload, so no run line follows and "ran" never appears.
  EXPECT_TRUE(anyStartsWith(lines, "[执行错误] 上传 win/big.ps1 失败: 目标机上的 ")) << joined(lines);
  EXPECT_FALSE(anyStartsWith(lines, "[远端执行]")) << joined(lines);
  EXPECT_FALSE(has(lines, "ran")) << joined(lines);
}

TEST_F(WinrmExecTest, HostWithoutRemotingOrUnreachableFailsBeforeAnyUpload) {
  test::WinrmPeerOptions opts;
  opts.denyShell = true;
  start(opts);
  // A port with nothing listening, used for the unreachable host.
  test::ClosedPort closed;
  addHost("denied", peer_->port());
  addHost("gone", closed.port());
  addScript("ps", "win/x.ps1", "out never\n");
  for (const char* target : {"denied", "gone"}) {
    std::vector<std::string> lines;
    tess::Run r = run(runRequest("ps", target), lines);
    // Both hosts fail at the first step with the same message about remoting.
    EXPECT_EQ(r.status, "failed") << target;
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_TRUE(
        anyStartsWith(lines, "[执行错误] WinRM 连接/建目录失败(目标机需 Enable-PSRemoting): "))
        << joined(lines);
    EXPECT_FALSE(anyStartsWith(lines, "[上传]")) << joined(lines);
  }
  // The denying peer recorded no commands; the closed port never reached it at all.
  EXPECT_TRUE(peer_->commands().empty());
}

TEST_F(WinrmExecTest, CancelDuringUploadAndWhileTheScriptRuns) {
  start();
  addHost("w1", peer_->port());
  // 600,000 bytes take 134 upload commands: time enough to cancel in between.
  addScript("bulky", "win/bulky.ps1", std::string(600000, 'b'));
  addScript("long", "win/long.ps1", "out started\nsleep 60\nout late\n");

  auto a = runner_->Start(runRequest("bulky", "w1"));
  ASSERT_TRUE(a.ok());
  // Waits at most 600 × 10ms, 6s, until at least three commands have arrived, so the cancel lands
  // mid-upload.
  for (int i = 0; i < 600 && peer_->commands().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(runner_->Cancel(a->id).ok());
  tess::Run ra = waitRun(*runner_, a->id, 10s);
  std::vector<std::string> la = runLines(*runner_, a->id);
  EXPECT_EQ(ra.status, "canceled") << joined(la);
  EXPECT_EQ(ra.exitCode, -1);
  EXPECT_FALSE(anyStartsWith(la, "[远端执行]")) << joined(la);
  EXPECT_FALSE(anyStartsWith(la, "[执行错误]")) << joined(la);
  // Fewer than 50 of the 134 commands were sent, so cancelling stopped the upload.
  EXPECT_LT(peer_->commands().size(), 50u);

  auto b = runner_->Start(runRequest("long", "w1"));
  ASSERT_TRUE(b.ok());
  // Polls up to 300 × 50ms, 15s, for "started" so the cancel arrives while the script sleeps.
  for (int i = 0; i < 300 && !has(runLines(*runner_, b->id), "started"); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(has(runLines(*runner_, b->id), "started")) << joined(runLines(*runner_, b->id));
  ASSERT_TRUE(runner_->Cancel(b->id).ok());
  tess::Run rb = waitRun(*runner_, b->id, 10s);
  EXPECT_EQ(rb.status, "canceled");
  EXPECT_EQ(rb.exitCode, -1);
  EXPECT_FALSE(has(runLines(*runner_, b->id), "late"));
  bool terminated = false;
  // An event mentioning a signal shows the host was told to stop the running script.
  for (const auto& e : peer_->events()) terminated = terminated || e.contains("signal");
  EXPECT_TRUE(terminated) << "the host was asked to stop the script";
}

}  // namespace
}  // namespace tess
