// Local runs through the Runner with real child processes: output streams, long lines, the
// environment, arguments and working folder, exit codes, and cancellation of whole process
// groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "exec/line_writer.h"
#include "exec/runner.h"
#include "platform/process.h"
#include "support/run_fixture.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::logLines;
using test::runLines;
using test::runRequest;
using test::waitRun;

class LocalRun : public ::testing::Test {
 protected:
  // Runs a bash script body (with `args` and `env`) to its end; its record.
  tess::Run runBash(const std::string& body, const std::string& args = "", StrMap env = {}) {
    fx.addScript("t", "linux/t.sh", "linux", body);
    RunRequest req = runRequest("t", "local", args);
    req.env = std::move(env);
    auto run = runner.Start(req);
    EXPECT_TRUE(run.ok()) << run.error().message;
    if (!run.ok()) return {};
    return waitRun(runner, run->id);
  }

  // The lines a run's script printed: between the "[本机执行]" line and the end line.
  std::vector<std::string> output(const std::string& id) {
    auto lines = runLines(runner, id);
    if (lines.size() < 2) return {};
    EXPECT_EQ(lines.front().rfind("[本机执行] ", 0), 0u) << lines.front();
    return std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
  }

  test::RunFixture fx;
  // A clock that stands still: every end line reads "耗时=0s" however busy the machine is.
  Runner runner{fx.store(), RunnerOptions{[t0 = Time::now()] { return t0; }}};
};

// Whether a process is still alive (a zombie counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> readPids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST_F(LocalRun, OutputOfBothStreamsExitCodesAndTheLastLine) {
  tess::Run ok =
      runBash("echo out1\necho err1 >&2\necho out2\nprintf 'cr\\r\\r\\nin\\rside\\nno-newline'\n");
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.exitCode, 0);
  auto lines = output(ok.id);
  // Streams interleave in reading order; each keeps its own order.
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"cr", "err1", "in\rside", "no-newline", "out1", "out2"}));
  auto at = [&](const char* l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  EXPECT_LT(at("out1"), at("out2"));
  EXPECT_LT(at("out2"), at("cr"));
  EXPECT_LT(at("in\rside"), at("no-newline"));  // the last line, without a line feed
  EXPECT_EQ(runLines(runner, ok.id).front(), "[本机执行] linux/t.sh ");
  EXPECT_EQ(logLines(fx.store(), ok.id), runLines(runner, ok.id));

  tess::Run errOnly = runBash("for i in 1 2 3; do echo e$i >&2; done\nexit 3\n");
  EXPECT_EQ(errOnly.status, "failed");
  EXPECT_EQ(errOnly.exitCode, 3);
  EXPECT_EQ(output(errOnly.id), (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(runLines(runner, errOnly.id).back(), "[结束] 退出码=3 状态=failed 耗时=0s");
}

TEST_F(LocalRun, LongLinesAreCarriedWholeUpToOneMebibyteAndSplitBeyond) {
  tess::Run run = runBash(
      "head -c 1048576 /dev/zero | tr '\\0' a; echo\n"
      "head -c 2097152 /dev/zero | tr '\\0' b; echo\n"
      "head -c 3000000 /dev/zero | tr '\\0' c >&2; echo >&2\n"
      "echo after\n");
  EXPECT_EQ(run.status, "success");
  auto lines = output(run.id);
  std::vector<std::string> out, err;
  for (auto& l : lines) (l[0] == 'c' ? err : out).push_back(l);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], std::string(kMaxLine, 'a'));
  EXPECT_EQ(out[1], std::string(kMaxLine, 'b'));
  EXPECT_EQ(out[2], std::string(kMaxLine, 'b'));
  EXPECT_EQ(out[3], "after");
  ASSERT_EQ(err.size(), 3u);
  EXPECT_EQ(err[0].size() + err[1].size() + err[2].size(), 3'000'000u);
  EXPECT_EQ(err[2].size(), 3'000'000u - 2 * kMaxLine);
}

TEST_F(LocalRun, EnvironmentArgumentsAndWorkingFolder) {
  ::setenv("TESS_INHERITED", "parent", 1);
  ::setenv("TESS_EMPTY", "parent-empty", 1);
  tess::Run run = runBash(
      "echo \"inherited=$TESS_INHERITED\"\necho \"empty=$TESS_EMPTY\"\necho "
      "\"lower=$tess_inherited\"\n"
      "echo \"new=$TESS_NEW\"\necho \"pwd=$(pwd)\"\necho \"argc=$#\"\nfor a in \"$@\"; do echo "
      "\"arg=[$a]\"; done\n",
      R"(one "two three" 'it"s' "")",
      {{"TESS_INHERITED", "mine"},
       {"TESS_EMPTY", ""},
       {"tess_inherited", "lower"},
       {"TESS_NEW", "v=1"}});
  EXPECT_EQ(run.status, "success");
  std::filesystem::path scripts = std::filesystem::canonical(fx.dataDir() / "scripts");
  EXPECT_EQ(output(run.id),
            (std::vector<std::string>{"inherited=mine", "empty=parent-empty", "lower=lower",
                                      "new=v=1", "pwd=" + scripts.string(), "argc=4", "arg=[one]",
                                      "arg=[two three]", "arg=[it\"s]", "arg=[]"}));
  EXPECT_EQ(runLines(runner, run.id).front(), R"([本机执行] linux/t.sh one "two three" 'it"s' "")");
  ::unsetenv("TESS_INHERITED");
  ::unsetenv("TESS_EMPTY");
}

TEST_F(LocalRun, FailuresBeforeTheChildRuns) {
  tess::Run quote = runBash("touch started\n", "\"never closed");
  EXPECT_EQ(quote.status, "failed");
  EXPECT_EQ(quote.exitCode, -1);
  EXPECT_EQ(runLines(runner, quote.id),
            (std::vector<std::string>{"[执行错误] 参数引号不闭合",
                                      "[结束] 退出码=-1 状态=failed 耗时=0s"}));
  EXPECT_FALSE(std::filesystem::exists(fx.dataDir() / "scripts" / "started"));

  // An interpreter that is not on the search path.
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (fx.dataDir() / "empty-bin").c_str(), 1);
  tess::Run missing = runBash("echo hi\n");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.status, "failed");
  EXPECT_EQ(missing.exitCode, -1);
  auto lines = runLines(runner, missing.id);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[执行错误] exec: \"bash\": executable file not found in $PATH");

  // A relative entry of the search path is not looked in, even where the name lies there.
  auto bin = fx.dataDir() / "relbin";
  test::writeText(bin / "tess-probe", "#!/bin/sh\n");
  std::filesystem::permissions(bin / "tess-probe", std::filesystem::perms::owner_all);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(fx.dataDir());
  ::setenv("PATH", "relbin", 1);
  auto relative = lookPath("tess-probe");
  ::setenv("PATH", bin.c_str(), 1);
  auto absolute = lookPath("tess-probe");
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(relative.ok());
  ASSERT_TRUE(absolute.ok()) << absolute.error().message;
  EXPECT_EQ(*absolute, (bin / "tess-probe").string());
}

TEST_F(LocalRun, ChildKilledBySignalFailsWithTheReason) {
  tess::Run run = runBash("kill -KILL $$\n");
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(runLines(runner, run.id).at(1), "[执行错误] signal: killed");
}

// Starts `body`, waits for `ready` to appear below the scripts folder, cancels, and answers
// the ended record and how long the end took after the cancel.
struct Cancelled {
  tess::Run run;
  std::chrono::steady_clock::duration took;
};

class LocalCancel : public LocalRun {
 protected:
  Cancelled startAndCancel(const std::string& body) {
    fx.addScript("c", "linux/c.sh", "linux", body);
    auto run = runner.Start(runRequest("c"));
    EXPECT_TRUE(run.ok());
    if (!run.ok()) return {};
    auto ready = fx.dataDir() / "scripts" / "ready";
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::exists(ready));
    std::this_thread::sleep_for(50ms);
    auto t = std::chrono::steady_clock::now();
    EXPECT_TRUE(runner.Cancel(run->id).ok());
    tess::Run ended = waitRun(runner, run->id, 20s);
    return {ended, std::chrono::steady_clock::now() - t};
  }
  std::filesystem::path pidFile() { return fx.dataDir() / "scripts" / "pids"; }
};

TEST_F(LocalCancel, SleepingChildEndsCanceled) {
  Cancelled c = startAndCancel("echo started\ntouch ready\nsleep 300\n");
  EXPECT_EQ(c.run.status, "canceled");
  EXPECT_EQ(c.run.exitCode, -1);
  auto lines = runLines(runner, c.run.id);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 2], "[已取消]");
  EXPECT_EQ(lines.back().rfind("[结束] 退出码=-1 状态=canceled", 0), 0u) << lines.back();
  EXPECT_LT(c.took, 1800ms);  // well before SIGKILL's 2 s grace: the group ended on SIGTERM
}

TEST_F(LocalCancel, GrandchildrenHoldingThePipesAreEndedWithTheGroup) {
  // The script's children keep stdout and stderr open; ending bash alone would leave the
  // run waiting for them.
  Cancelled c = startAndCancel(
      "sleep 300 & echo $! >> pids\n"
      "(sleep 300; echo never) & echo $! >> pids\n"
      "bash -c 'sleep 300 >&2' & echo $! >> pids\n"
      "touch ready\nwait\n");
  EXPECT_EQ(c.run.status, "canceled");
  EXPECT_EQ(c.run.exitCode, -1);
  EXPECT_LT(c.took, 1800ms);  // ended by SIGTERM, before the grace
  auto pids = readPids(pidFile());
  ASSERT_EQ(pids.size(), 3u);
  for (int i = 0; i < 100 && std::any_of(pids.begin(), pids.end(), alive); ++i)
    std::this_thread::sleep_for(20ms);
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(LocalCancel, AGroupThatIgnoresTerminationIsKilledAfterTheGrace) {
  Cancelled c = startAndCancel("trap '' TERM\nsleep 300 & echo $! >> pids\ntouch ready\nwait\n");
  EXPECT_EQ(c.run.status, "canceled");
  EXPECT_GE(c.took, 1500ms);  // the grace before SIGKILL
  EXPECT_LT(c.took, 15s);
  // SIGKILL is delivered asynchronously: the run may end a moment before the last member of
  // the group has gone.
  auto pids = readPids(pidFile());
  for (int i = 0; i < 100 && std::any_of(pids.begin(), pids.end(), alive); ++i)
    std::this_thread::sleep_for(20ms);
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << p;
}

TEST_F(LocalCancel, PipesHeldOutsideTheGroupAreGivenUp) {
  // A grandchild in a session of its own keeps the pipes; the run still ends.
  Cancelled c = startAndCancel(
      "setsid sh -c 'echo $$ > pids; exec sleep 60' &\nsleep 0.2\ntouch ready\nwait\n");
  EXPECT_EQ(c.run.status, "canceled");
  EXPECT_LT(c.took, 15s);
  for (pid_t p : readPids(pidFile())) ::kill(p, SIGKILL);
}

}  // namespace
}  // namespace tess
