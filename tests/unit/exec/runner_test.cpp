// The Runner: start checks, the run's task and its status, the end line, live runs with their
// replay buffer and followers, Cancel, StopAll and Shutdown. The executors here are test functions; the
// real local executor has its own tests.
#include "exec/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "core/stop_wait.h"
#include "exec/live_run.h"
#include "platform/data_protection.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::logLines;
using test::runLines;
using test::runRequest;
using test::waitRun;

// Executors that record which one ran and then run `body`.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<ExecResult(const ExecCall&)> body = [](const ExecCall&) {
    return ExecResult::exited(0);
  };

  Executor as(const std::string& name) {
    return [this, name](const ExecCall& c) {
      {
        std::lock_guard lock(mu);
        calls.push_back(name);
      }
      return body(c);
    };
  }
  Executors all() { return Executors{as("api"), as("local"), as("winrm"), as("ssh")}; }
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.addScript("lx", "linux/a.sh", "linux", "echo a\n");
    fx.addScript("win", "windows/a.ps1", "windows", "Write-Output a\n");
    fx.addScript("api", "general/check.api.json", "linux", "{}");
    fx.addScript("api-win", "general/win.api.json", "windows", "{}");
    fx.addScript("svc", "linux/svc.sh", "linux", "echo s\n", {"web", "db"});
    fx.addHost("h-lin", "web1", "linux");
    fx.addHost("h-win", "win1", "windows");
    fx.addHost("h-winssh", "win2", "windows", "ssh");
    fx.addService("web", "shop", "http", "10.0.0.5", 8080, "api");
    fx.addService("db", "pg", "tcp", "db1", 5432);
  }

  Runner& runner() {
    if (!runner_)
      runner_ = std::make_unique<Runner>(fx.store(), RunnerOptions{clock, rec.all(), "linux"});
    return *runner_;
  }

  tess::Run startAndWait(RunRequest req) {
    auto run = runner().Start(std::move(req));
    EXPECT_TRUE(run.ok()) << run.error().message;
    if (!run.ok()) return {};
    return waitRun(runner(), run->id);
  }

  // The status runs.json holds for `id`, waiting a little for it to become `want`. The file is
  // read as it is: opening a second store on the folder would tidy away the temporary file of
  // a write still under way.
  std::string savedStatus(const std::string& id, const std::string& want) {
    std::string got;
    for (int i = 0; i < 250; ++i) {
      got = "<missing>";
      auto saved = parseJson(test::readText(fx.dataDir() / "runs.json"));
      if (saved.ok() && saved->is_array())
        for (const auto& r : *saved)
          if (r.value("id", "") == id) got = r.value("status", "");
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return got;
  }

  test::RunFixture fx;
  Recorder rec;
  // A clock that stands still unless a test sets its own: end lines read "耗时=0s" however busy
  // the machine is.
  std::function<Time()> clock = [t0 = Time::now()] { return t0; };
  std::unique_ptr<Runner> runner_;
};

TEST_F(RunnerTest, StartErrorsLeaveNothingBehind) {
  struct Case {
    RunRequest req;
    std::string message;
  } cases[] = {
      {runRequest("nope"), "脚本不存在"},
      // The API rule comes before the host is looked up: this host does not exist.
      {runRequest("api", "no-such-host"), "API 脚本从管理机发起请求，仅支持本机执行"},
      {[] {
         auto r = runRequest("lx");
         r.serviceId = "gone";
         return r;
       }(),
       "服务不存在"},
      {runRequest("win"), "脚本目标系统为 windows, 本机为 linux, 不能本地执行"},
      {runRequest("lx", "no-such-host"), "主机不存在"},
      {runRequest("lx", "h-win"), "脚本目标系统为 linux, 主机 win1 为 windows"},
  };
  for (const auto& c : cases) {
    auto run = runner().Start(c.req);
    ASSERT_FALSE(run.ok()) << c.message;
    EXPECT_EQ(run.error().message, c.message);
  }
  EXPECT_TRUE(fx.store().Runs().empty());
  EXPECT_TRUE(std::filesystem::is_empty(fx.dataDir() / "runs"));
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(RunnerTest, ApiScriptsRunLocallyWhateverSystemTheyAreMarkedFor) {
  // The requests go out from this machine, so the script's system does not matter here.
  struct Case {
    const char* scriptId;
    const char* localOS;
  } cases[] = {{"api-win", "linux"}, {"api", "windows"}, {"api", "linux"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scriptId) + " on " + c.localOS);
    Runner r(fx.store(), RunnerOptions{clock, rec.all(), c.localOS});
    auto run = r.Start(runRequest(c.scriptId));
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->target, std::string("本机 (") + c.localOS + ")");
    EXPECT_EQ(waitRun(r, run->id).status, "success");
  }
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"api", "api", "api"}));
}

TEST_F(RunnerTest, ShutdownCancelsTheRunsSavesThemAndRefusesNewOnes) {
  rec.body = [](const ExecCall& c) {
    (void)waitForStop(c.cancel, 30s);
    return ExecResult::exited(-1);
  };
  auto a = runner().Start(runRequest("lx"));
  auto b = runner().Start(runRequest("lx", "h-lin"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(runner().Shutdown(30s), 0);
  // Saved by the time Shutdown returns: the program ends right after it.
  auto saved = fx.reopen();
  for (const auto& id : {a->id, b->id}) {
    EXPECT_EQ(saved->Run(id)->status, "canceled");
    auto lines = logLines(fx.store(), id);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[已取消]");
    EXPECT_EQ(lines.back().rfind("[结束] 退出码=-1 状态=canceled 耗时=", 0), 0u) << lines.back();
  }

  auto late = runner().Start(runRequest("lx"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "程序正在退出，不再开始新的执行");
  EXPECT_EQ(fx.store().Runs().size(), 2u);
  size_t logs = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fx.dataDir() / "runs"))
    ++logs;
  EXPECT_EQ(logs, 2u);
}

TEST_F(RunnerTest, ShutdownReturnsAtItsDeadlineWithTheRunsStillGoing) {
  OneShot release;
  rec.body = [&](const ExecCall&) {
    release.waitUntil(std::chrono::steady_clock::now() + 20s);
    return ExecResult::exited(0);
  };
  auto a = runner().Start(runRequest("lx"));
  ASSERT_TRUE(a.ok());
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(runner().Shutdown(300ms), 1);
  auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // far below the 20 s the work would hold it
  release.fire();
  EXPECT_EQ(waitRun(runner(), a->id).status, "canceled");
}

TEST_F(RunnerTest, LogFileThatCannotBeCreatedFailsTheStart) {
  std::filesystem::remove_all(fx.dataDir() / "runs");
  test::writeText(fx.dataDir() / "runs", "a file where the folder should be");
  auto run = runner().Start(runRequest("lx"));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message.rfind("open ", 0), 0u) << run.error().message;
  EXPECT_TRUE(fx.store().Runs().empty());
}

TEST_F(RunnerTest, ALinkInPlaceOfTheRunsFolderIsNeverWrittenThrough) {
  test::TempDir outside;
  std::filesystem::remove_all(fx.dataDir() / "runs");
  std::filesystem::create_directory_symlink(outside.path(), fx.dataDir() / "runs");
  auto run = runner().Start(runRequest("lx"));
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().message.find("runs"), std::string::npos) << run.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(fx.store().Runs().empty());
}

// A store started without the key that protected the host's password (another user, a copied
// data folder): the run fails at once with the key's place named, and the executor never sees
// an empty password.
TEST_F(RunnerTest, AHostPasswordThatCannotBeReadFailsTheStartNamingTheKey) {
  Host h = *fx.store().Host("h-lin");
  h.password = "pw-lin";
  ASSERT_TRUE(fx.store().UpsertHost(h));
  test::TempDir elsewhere;
  StoreOptions opts;
  opts.protector = newDataProtector(elsewhere / "missing" / "key");
  auto other = newStore(fx.dataDir(), opts);
  ASSERT_TRUE(other) << other.error().message;
  Runner r(**other, RunnerOptions{clock, rec.all(), "linux"});
  auto run = r.Start(runRequest("lx", "h-lin"));
  ASSERT_FALSE(run.ok());
  const std::string& msg = run.error().message;
  EXPECT_NE(msg.find("web1"), std::string::npos) << msg;
  EXPECT_NE(msg.find((elsewhere / "missing" / "key").string()), std::string::npos) << msg;
  EXPECT_TRUE((*other)->Runs().empty());
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(RunnerTest, StartAnswersTheRecordBeforeTheWorkIsDone) {
  OneShot release;
  rec.body = [&](const ExecCall&) {
    release.wait();
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx", "h-lin", "-v x"));
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->exitCode, -1);
  EXPECT_EQ(run->target, "web1");
  EXPECT_EQ(run->targetOS, "linux");
  EXPECT_EQ(run->scriptName, "Script lx");
  EXPECT_EQ(run->args, "-v x");
  EXPECT_EQ(run->id.rfind("run-", 0), 0u);
  EXPECT_TRUE(run->endedAt.isZero());
  // Recorded at once, log file made.
  ASSERT_EQ(fx.store().Runs().size(), 1u);
  EXPECT_EQ(fx.store().Runs()[0].status, "running");
  EXPECT_TRUE(std::filesystem::exists(fx.dataDir() / "runs" / (run->id + ".log")));
  release.fire();
  tess::Run ended = waitRun(runner(), run->id);
  EXPECT_EQ(ended.status, "success");
  EXPECT_FALSE(ended.endedAt.isZero());

  auto local = runner().Start(runRequest("lx"));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->target, "本机 (linux)");
  EXPECT_EQ(local->targetOS, "linux");
  waitRun(runner(), local->id);
}

TEST_F(RunnerTest, DispatchPicksTheExecutor) {
  struct Case {
    RunRequest req;
    const char* executor;
  } cases[] = {
      {runRequest("api"), "api"},
      {runRequest("lx"), "local"},
      {runRequest("win", "h-win"), "winrm"},
      {runRequest("win", "h-winssh"), "ssh"},
      {runRequest("lx", "h-lin"), "ssh"},
  };
  for (const auto& c : cases) {
    rec.calls.clear();
    startAndWait(c.req);
    EXPECT_EQ(rec.calls, std::vector<std::string>{c.executor})
        << c.req.scriptId << " on " << c.req.target;
  }
}

TEST_F(RunnerTest, ServiceVariablesJoinTheRequestWhoseOwnKeysWin) {
  StrMap seen;
  std::string host;
  rec.body = [&](const ExecCall& c) {
    seen = c.req.env;
    return ExecResult::exited(0);
  };
  RunRequest req = runRequest("lx");
  req.serviceId = "web";
  req.env = {{"SERVICE_URL", ""}, {"MINE", "1"}};
  auto run = runner().Start(req);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->service, "shop");
  EXPECT_EQ(run->env.at("SERVICE_URL"), "");
  EXPECT_EQ(run->env.at("SERVICE_HOST"), "10.0.0.5");
  EXPECT_EQ(run->env.at("SERVICE_PORT"), "8080");
  EXPECT_EQ(run->env.at("MINE"), "1");
  waitRun(runner(), run->id);
  EXPECT_EQ(seen, run->env);
  EXPECT_EQ(runLines(runner(), run->id).at(0),
            "[服务] shop http://10.0.0.5:8080/api（注入 SERVICE_* 环境变量）");
}

TEST_F(RunnerTest, OnlyScheduledRunsTakeTheScriptsFirstService) {
  RunRequest scheduled = runRequest("svc");
  scheduled.origin = "schedule";
  auto run = runner().Start(scheduled);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->service, "shop");
  EXPECT_EQ(run->env.at("SERVICE_NAME"), "shop");
  waitRun(runner(), run->id);

  auto fromPage = runner().Start(runRequest("svc"));
  ASSERT_TRUE(fromPage.ok());
  EXPECT_EQ(fromPage->service, "");
  EXPECT_TRUE(fromPage->env.empty());
  waitRun(runner(), fromPage->id);
}

TEST_F(RunnerTest, StatusPrecedenceAndEndLines) {
  struct Case {
    std::string name;
    std::function<ExecResult(const ExecCall&)> body;
    std::string status;
    int64_t code;
    std::vector<std::string> tail;  // the last lines of the run
  } cases[] = {
      {"success",
       [](const ExecCall&) { return ExecResult::exited(0); },
       "success",
       0,
       {"[结束] 退出码=0 状态=success 耗时=0s"}},
      {"non-zero",
       [](const ExecCall&) { return ExecResult::exited(3); },
       "failed",
       3,
       {"[结束] 退出码=3 状态=failed 耗时=0s"}},
      {"error",
       [](const ExecCall&) { return ExecResult::fail(Error("boom\nsecond line")); },
       "failed",
       -1,
       {"[执行错误] boom\nsecond line", "[结束] 退出码=-1 状态=failed 耗时=0s"}},
      {"error with zero",
       [](const ExecCall&) {
         return ExecResult{0, Error("late")};
       },
       "failed",
       0,
       {"[执行错误] late", "[结束] 退出码=0 状态=failed 耗时=0s"}},
      // The cancel arrives after the work ended but before the status is decided.
      {"cancel after the work",
       [](const ExecCall& c) {
         c.live.cancel().request_stop();
         return ExecResult{7, Error("ignored")};
       },
       "canceled",
       7,
       {"[已取消]", "[结束] 退出码=7 状态=canceled 耗时=0s"}},
  };
  Time t0 = Time::now();
  clock = [t0] { return t0; };
  for (const auto& c : cases) {
    rec.body = c.body;
    tess::Run run = startAndWait(runRequest("lx"));
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.exitCode, c.code) << c.name;
    auto lines = runLines(runner(), run.id);
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << c.name;
    // The saved history catches up with the end state (the task saves it right after `done`).
    EXPECT_EQ(savedStatus(run.id, c.status), c.status) << c.name;
  }
}

TEST_F(RunnerTest, EndLineRoundsTheElapsedTimeToWholeSeconds) {
  struct Case {
    int64_t ms;
    const char* shown;
  } cases[] = {{1'400, "1s"}, {61'600, "1m2s"},      {500, "1s"},
               {499, "0s"},   {3'603'000, "1h0m3s"}, {600'000, "10m0s"}};
  std::atomic<int64_t> offsetMs{0};
  Time t0 = Time::now();
  clock = [&] { return Time::fromUnixNano(t0.unixNano() + offsetMs.load() * 1'000'000); };
  for (const auto& c : cases) {
    offsetMs = 0;
    rec.body = [&, ms = c.ms](const ExecCall&) {
      offsetMs = ms;
      return ExecResult::exited(0);
    };
    tess::Run run = startAndWait(runRequest("lx"));
    EXPECT_EQ(runLines(runner(), run.id).back(),
              std::string("[结束] 退出码=0 状态=success 耗时=") + c.shown);
  }
}

TEST_F(RunnerTest, FaultInTheTaskEndsTheRunFailedWithoutEndLine) {
  rec.body = [](const ExecCall& c) -> ExecResult {
    c.live.emit("before");
    throw std::runtime_error("index out of range");
  };
  tess::Run run = startAndWait(runRequest("lx"));
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.exitCode, -1);
  EXPECT_EQ(runLines(runner(), run.id),
            (std::vector<std::string>{"before", "[内部错误] index out of range"}));
  EXPECT_EQ(logLines(fx.store(), run.id),
            (std::vector<std::string>{"before", "[内部错误] index out of range"}));
  EXPECT_EQ(savedStatus(run.id, "failed"), "failed");
}

TEST_F(RunnerTest, CompanionFilesAreRepairedBeforeTheExecutor) {
  std::vector<std::string> files;
  rec.body = [&](const ExecCall& c) {
    files = c.script.files;
    return ExecResult::exited(0);
  };
  std::filesystem::remove(fx.dataDir() / "scripts" / "kit" / "helper.sh");
  tess::Run run = startAndWait(runRequest("seed-kit"));
  EXPECT_EQ(run.status, "success");
  EXPECT_EQ(runLines(runner(), run.id).at(0), "[配套文件恢复] kit/helper.sh（来自内置种子）");
  EXPECT_TRUE(std::filesystem::exists(fx.dataDir() / "scripts" / "kit" / "helper.sh"));
  EXPECT_EQ(files, (std::vector<std::string>{"kit/main.sh", "kit/helper.sh"}));

  // A file that the library can't give back ends the run before the executor.
  rec.calls.clear();
  std::filesystem::remove(fx.dataDir() / "scripts" / "linux" / "a.sh");
  tess::Run broken = startAndWait(runRequest("lx"));
  EXPECT_EQ(broken.status, "failed");
  EXPECT_EQ(broken.exitCode, -1);
  EXPECT_TRUE(rec.calls.empty());
  auto lines = runLines(runner(), broken.id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[执行错误] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("linux/a.sh"), std::string::npos) << lines[0];
}

TEST_F(RunnerTest, CancelRunningFinishedAndUnknown) {
  rec.body = [](const ExecCall& c) {
    (void)waitForStop(c.cancel, 30s);
    return ExecResult::exited(-1);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(runner().Cancel(run->id).ok());
  tess::Run ended = waitRun(runner(), run->id);
  EXPECT_EQ(ended.status, "canceled");
  EXPECT_EQ(ended.exitCode, -1);
  auto lines = runLines(runner(), run->id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[已取消]");

  // Again, on the finished run: no error, nothing changes.
  EXPECT_TRUE(runner().Cancel(run->id).ok());
  EXPECT_EQ(runLines(runner(), run->id), lines);
  EXPECT_EQ(fx.store().Run(run->id)->status, "canceled");

  Status unknown = runner().Cancel("run-0");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "执行不存在");
}

TEST_F(RunnerTest, StopAllReturnsAtItsDeadline) {
  // Two runs whose work ignores cancellation for a while.
  OneShot release;
  rec.body = [&](const ExecCall&) {
    release.waitUntil(std::chrono::steady_clock::now() + 20s);
    return ExecResult::exited(0);
  };
  auto a = runner().Start(runRequest("lx"));
  auto b = runner().Start(runRequest("lx"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto t = std::chrono::steady_clock::now();
  runner().StopAll(300ms);
  auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // far below the 20 s the work would hold it
  EXPECT_TRUE(runner().Live(a->id)->cancel().stop_requested());
  EXPECT_TRUE(runner().Live(b->id)->cancel().stop_requested());
  release.fire();
  EXPECT_EQ(waitRun(runner(), a->id).status, "canceled");
  EXPECT_EQ(waitRun(runner(), b->id).status, "canceled");

  // Runs that follow the cancellation end before the deadline; finished runs are left alone.
  rec.body = [](const ExecCall& c) {
    (void)waitForStop(c.cancel, 30s);
    return ExecResult::exited(-1);
  };
  auto c = runner().Start(runRequest("lx"));
  ASSERT_TRUE(c.ok());
  runner().StopAll(30s);
  EXPECT_TRUE(runner().Live(c->id)->done().fired());
  EXPECT_EQ(fx.store().Run(c->id)->status, "canceled");
  EXPECT_EQ(fx.store().Run(a->id)->status, "canceled");
}

TEST_F(RunnerTest, ReplayBufferKeepsTheFirst50000LinesAndTheLogKeepsAll) {
  rec.body = [](const ExecCall& c) {
    for (int i = 0; i < 60'000; ++i) c.live.emit("line " + std::to_string(i));
    return ExecResult::exited(0);
  };
  tess::Run run = startAndWait(runRequest("lx"));
  Subscription late = runner().Live(run.id)->subscribe();
  auto replay = late.replay.lines();
  ASSERT_EQ(replay.size(), kReplayLines);
  EXPECT_EQ(replay.front(), "line 0");
  EXPECT_EQ(replay.back(), "line 49999");
  RunFollower::Piece rest;
  EXPECT_EQ(late.follower->take(rest, 0ms), RunFollower::Take::Ended);
  EXPECT_TRUE(rest.text.empty());

  auto log = logLines(fx.store(), run.id);
  ASSERT_EQ(log.size(), 60'001u);
  EXPECT_EQ(log[59'999], "line 59999");
  EXPECT_EQ(log.back(), "[结束] 退出码=0 状态=success 耗时=0s");
}

TEST_F(RunnerTest, ReplayBufferStopsAtItsByteCapForLongLines) {
  const size_t lineSize = kReplayBytes / 64;
  rec.body = [&](const ExecCall& c) {
    for (int i = 0; i < 70; ++i) c.live.emit(std::string(lineSize, static_cast<char>('A' + i % 26)));
    c.live.emit("short");  // fits, but the replay stays a prefix of the run
    return ExecResult::exited(0);
  };
  tess::Run run = startAndWait(runRequest("lx"));
  auto replay = runLines(runner(), run.id);
  ASSERT_EQ(replay.size(), 64u);
  EXPECT_EQ(replay[63], std::string(lineSize, 'A' + 63 % 26));
  auto log = logLines(fx.store(), run.id);
  ASSERT_EQ(log.size(), 72u);
  EXPECT_EQ(log[70], "short");
}

// Takes everything a follower gives until its run ended: the text and the lines skipped.
struct Followed {
  std::string text;  // with an encoder, the encoded text
  uint64_t skipped = 0;
  int gaps = 0;
};
Followed drain(RunFollower& f, std::chrono::milliseconds wait = 10s) {
  Followed got;
  RunFollower::Piece p;
  for (;;) {
    auto took = f.take(p, wait);
    if (took == RunFollower::Take::Ended) return got;
    if (took == RunFollower::Take::Timeout) {
      ADD_FAILURE() << "no output in time";
      return got;
    }
    got.text.append(p.text);
    for (auto piece : p.encoded) got.text.append(piece);
    got.skipped += p.skipped;
    got.gaps += p.skipped > 0 ? 1 : 0;
  }
}

std::string logText(Store& store, const std::string& id) {
  auto log = store.RunLog(id);
  EXPECT_TRUE(log.ok());
  return log.ok() ? std::string(*log) : "";
}

// A line of exactly 100 bytes with the line feed, numbered.
std::string numbered(int i) {
  char buf[100];
  std::snprintf(buf, sizeof buf, "%099d", i);
  return std::string(buf, 99);
}

TEST_F(RunnerTest, AFollowerThatFallsBehindReadsTheLogAndLosesNothing) {
  // Far more than the window of the latest output that stays in memory, twice: once caught up
  // while the run still goes, once after its end. The follower reads nothing meanwhile.
  const int kLines = static_cast<int>(3 * kFollowWindowBytes / 100);
  OneShot subscribed, firstRead;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    for (int half = 0; half < 2; ++half) {
      LiveRun::Batch batch(c.live);
      for (int i = 0; i < kLines; ++i) batch.emit(numbered(half * kLines + i));
    }
    firstRead.wait();
    for (int i = 0; i < kLines; ++i) c.live.emit(numbered(2 * kLines + i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  Subscription sub = l->subscribe();
  subscribed.fire();
  // The first part, while the run waits.
  std::string got;
  RunFollower::Piece p;
  while (got.size() < 2u * kLines * 100) {
    ASSERT_EQ(sub.follower->take(p, 10s), RunFollower::Take::Text);
    EXPECT_EQ(p.skipped, 0u);
    got.append(p.text);
  }
  firstRead.fire();
  waitRun(runner(), run->id);
  Followed rest = drain(*sub.follower);
  EXPECT_EQ(rest.skipped, 0u);
  EXPECT_EQ(got + rest.text, logText(fx.store(), run->id));
}

TEST_F(RunnerTest, AStalledFollowerSkipsToTheRunsMemoryOnce) {
  const int kLines = static_cast<int>(3 * kFollowWindowBytes / 100);
  // The follower's clock: a stall is the time between taking output and asking again.
  std::atomic<int64_t> now{0};
  FollowOptions opts;
  opts.clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now)); };
  opts.stall = 5s;
  OneShot subscribed, firstTaken;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    c.live.emit("first");
    firstTaken.wait();
    for (int i = 0; i < kLines; ++i) c.live.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  Subscription sub = runner().Live(run->id)->subscribe(opts);
  subscribed.fire();
  RunFollower::Piece p;
  ASSERT_EQ(sub.follower->take(p, 10s), RunFollower::Take::Text);
  EXPECT_EQ(p.text, "first\n");
  // Behind by far more than memory holds, and away for longer than the stall: one skip.
  firstTaken.fire();
  waitRun(runner(), run->id);
  now = 6;
  Followed rest = drain(*sub.follower);
  EXPECT_EQ(rest.gaps, 1);
  EXPECT_GT(rest.skipped, 0u);
  std::string log = logText(fx.store(), run->id);
  // What it got is the end of the log, and with the skipped lines adds up to all of it.
  ASSERT_LE(rest.text.size(), log.size());
  EXPECT_EQ(log.substr(log.size() - rest.text.size()), rest.text);
  auto lines = [](const std::string& t) { return std::count(t.begin(), t.end(), '\n'); };
  EXPECT_EQ(1 + rest.skipped + static_cast<uint64_t>(lines(rest.text)),
            static_cast<uint64_t>(lines(log)));

  // The same backlog without the stall is read in full.
  OneShot again;
  rec.body = [&](const ExecCall& c) {
    again.wait();
    for (int i = 0; i < kLines; ++i) c.live.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run2 = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run2.ok());
  Subscription sub2 = runner().Live(run2->id)->subscribe(opts);
  again.fire();
  waitRun(runner(), run2->id);
  Followed all = drain(*sub2.follower);
  EXPECT_EQ(all.skipped, 0u);
  EXPECT_EQ(all.text, logText(fx.store(), run2->id));
}

TEST_F(RunnerTest, TwoFollowersSeeTheSameLinesInTheLogsOrder) {
  OneShot subscribed;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    // Two writers at once, as the two output readers of a process.
    auto writer = [&](const char* tag) {
      for (int i = 0; i < 20'000; ++i) {
        if (i % 100 == 0) {
          LiveRun::Batch batch(c.live);
          for (int k = 0; k < 50; ++k) batch.emit(tag + std::to_string(i) + "." + std::to_string(k));
        }
        c.live.emit(tag + std::to_string(i));
      }
    };
    std::thread out(writer, "out"), err(writer, "err");
    out.join();
    err.join();
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  Subscription subA = l->subscribe(), subB = l->subscribe();
  Followed a, b;
  std::thread ta([&] { a = drain(*subA.follower); });
  std::thread tb([&] { b = drain(*subB.follower); });
  subscribed.fire();
  ta.join();
  tb.join();
  std::string log = logText(fx.store(), run->id);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2 * (20'000 + 200 * 50) + 1);
  EXPECT_EQ(a.text, log);
  EXPECT_EQ(b.text, log);
}

TEST_F(RunnerTest, LongBatchesReachTheLogAsTheyGo) {
  OneShot subscribed;
  Subscription reader;
  std::string logMidBatch;
  rec.body = [&](const ExecCall& c) {
    subscribed.wait();
    // A batch longer than kPublishLines, as one big read gives.
    LiveRun::Batch batch(c.live);
    for (size_t i = 0; i < 3 * kPublishLines; ++i) {
      batch.emit("b" + std::to_string(i));
      if (i + 1 == kPublishLines) {
        // Still inside the batch: the lines so far are already in the file.
        auto log = fx.store().RunLog(c.live.run()->id);
        if (log.ok()) logMidBatch = *log;
      }
    }
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  reader = runner().Live(run->id)->subscribe();
  subscribed.fire();
  waitRun(runner(), run->id);

  std::string want;
  for (size_t i = 0; i < kPublishLines; ++i) want += "b" + std::to_string(i) + "\n";
  EXPECT_EQ(logMidBatch, want);
  EXPECT_EQ(drain(*reader.follower).text, logText(fx.store(), run->id));
}

TEST_F(RunnerTest, SubscribingToAFinishedRunGivesItsLinesAndAnEndedQueue) {
  rec.body = [](const ExecCall& c) {
    c.live.emit("only");
    return ExecResult::exited(0);
  };
  tess::Run run = startAndWait(runRequest("lx"));
  Subscription sub = runner().Live(run.id)->subscribe();
  EXPECT_EQ(sub.replay.lines(),
            (std::vector<std::string>{"only", "[结束] 退出码=0 状态=success 耗时=0s"}));
  RunFollower::Piece rest;
  EXPECT_EQ(sub.follower->take(rest, 0ms), RunFollower::Take::Ended);
  // A line emitted after the end reaches memory only.
  runner().Live(run.id)->emit("late");
  EXPECT_EQ(runLines(runner(), run.id).back(), "late");
  EXPECT_EQ(logLines(fx.store(), run.id).back(), "[结束] 退出码=0 状态=success 耗时=0s");
}

TEST_F(RunnerTest, AFinishedRunGivesItsLinesBackWholeFromMemoryOrLog) {
  // Every write to /dev/full fails, so the lines stay in memory; a log that took them gives
  // them back from the file, lines holding line feeds of their own still whole.
  std::string feeds(kReplayLines + 1, '\n');
  struct Case {
    const char* file;
    std::vector<std::string> lines;
  } cases[] = {
      {"/dev/full", {"kept", "a\nb"}},
      {"feeds.log", {"kept", feeds, "", "x\ny", "after", ""}},
      {"last.log", {"a", "b\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::path path =
        c.file[0] == '/' ? std::filesystem::path(c.file) : fx.dataDir() / c.file;
    std::FILE* log = std::fopen(path.c_str(), "wb");
    ASSERT_NE(log, nullptr);
    auto r = std::make_shared<tess::Run>();
    r->id = "run-kept";
    LiveRun live(r, fx.store(), log, path);
    for (const auto& line : c.lines) live.emit(line);
    EXPECT_EQ(live.subscribe().replay.lines(), c.lines);  // from memory while running
    ASSERT_TRUE(live.finish("success", 0));
    EXPECT_EQ(live.subscribe().replay.lines(), c.lines);
  }
}

// An encoder whose output is easy to check: each line in brackets.
template <typename Out>
void bracketLines(Out& out, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out += '[';
    out.append(text.substr(0, nl));
    out += "]\n";
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

TEST_F(RunnerTest, FollowersWithOneEncoderShareWhatItMadeAndGetTheWholeLogEncoded) {
  // Twice the window of memory after the first batch: at the end both followers read most
  // of it back from the log file.
  const int kLines = static_cast<int>(2 * kFollowWindowBytes / 100);
  OneShot replayed, subscribed, batchDone, batchTaken;
  rec.body = [&](const ExecCall& c) {
    c.live.emit("before");  // the replay
    replayed.fire();
    subscribed.wait();
    {
      LiveRun::Batch batch(c.live);
      for (int i = 0; i < 1000; ++i) batch.emit(numbered(i));
    }
    batchDone.fire();
    batchTaken.wait();
    for (int i = 1000; i < kLines; ++i) c.live.emit(numbered(i));
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  replayed.wait();
  Subscription a = l->subscribe(bracketLines<EncodedText>),
               b = l->subscribe(bracketLines<EncodedText>);
  subscribed.fire();

  // The replay, encoded once: the same blocks for both.
  ASSERT_NE(a.replay.encoded(), nullptr);
  ASSERT_NE(b.replay.encoded(), nullptr);
  ASSERT_EQ(a.replay.encoded()->size(), b.replay.encoded()->size());
  std::string replayA, replayB;
  for (size_t i = 0; i < a.replay.encoded()->size(); ++i) {
    EXPECT_EQ((*a.replay.encoded())[i].get(), (*b.replay.encoded())[i].get());
    replayA += (*a.replay.encoded())[i]->text;
    replayB += (*b.replay.encoded())[i]->text;
  }

  // What the batch published: the second follower gets the very text the first one made.
  batchDone.wait();
  auto takeBatch = [](RunFollower& f, std::vector<const void*>& at) {
    std::string got;
    RunFollower::Piece p;
    while (std::count(got.begin(), got.end(), '\n') < 1000) {
      if (f.take(p, 10s) != RunFollower::Take::Text) break;
      EXPECT_TRUE(p.text.empty());
      for (auto piece : p.encoded) {
        got.append(piece);
        at.push_back(piece.data());
      }
    }
    return got;
  };
  std::vector<const void*> atA, atB;
  std::string batchA = takeBatch(*a.follower, atA), batchB = takeBatch(*b.follower, atB);
  EXPECT_EQ(atA, atB);
  batchTaken.fire();

  waitRun(runner(), run->id);
  Followed restA = drain(*a.follower), restB = drain(*b.follower);
  EXPECT_EQ(restA.skipped + restB.skipped, 0u);
  std::string want;
  bracketLines(want, logText(fx.store(), run->id));
  EXPECT_EQ(replayA + batchA + restA.text, want);
  EXPECT_EQ(replayB + batchB + restB.text, want);
}

TEST_F(RunnerTest, AFollowerJoiningInsideASharedBlockEncodesItsPartInSmallSlices) {
  // B joins between two batches; A then makes one shared block of both, so B stands inside
  // it and encodes the rest of that block on its own: in slices, never the whole rest held at
  // once (fifty followers joining at once would each hold a block's worth).
  OneShot aIn, firstDone, bIn, secondDone;
  rec.body = [&](const ExecCall& c) {
    aIn.wait();
    for (int half = 0; half < 2; ++half) {
      {
        LiveRun::Batch batch(c.live);
        for (int i = 0; i < 1000; ++i) batch.emit(numbered(half * 1000 + i));
      }
      if (half == 0) {
        firstDone.fire();
        bIn.wait();
      }
    }
    secondDone.fire();
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx"));
  ASSERT_TRUE(run.ok());
  auto l = runner().Live(run->id);
  Subscription a = l->subscribe(bracketLines<EncodedText>);
  aIn.fire();
  firstDone.wait();
  Subscription b = l->subscribe(bracketLines<EncodedText>);
  bIn.fire();
  secondDone.wait();

  // A's first take makes the shared block from where A stands, over both batches.
  RunFollower::Piece pa;
  ASSERT_EQ(a.follower->take(pa, 10s), RunFollower::Take::Text);
  ASSERT_FALSE(pa.encoded.empty());
  const char* blockBegin = pa.encoded.front().data();
  const char* blockEnd = blockBegin + pa.encoded.front().size();
  ASSERT_GT(pa.encoded.front().size(), 150'000u);  // both batches: B's join lies inside

  std::string gotB;
  size_t ownPieces = 0;
  RunFollower::Piece pb;
  while (std::count(gotB.begin(), gotB.end(), '\n') < 1000) {
    ASSERT_EQ(b.follower->take(pb, 10s), RunFollower::Take::Text);
    for (auto piece : pb.encoded) {
      gotB.append(piece);
      if (piece.data() >= blockBegin && piece.data() < blockEnd) continue;  // shared
      ++ownPieces;
      EXPECT_LE(piece.size(), 64u * 1024) << "a follower's own encoding held too much at once";
    }
  }
  EXPECT_GT(ownPieces, 1u);

  waitRun(runner(), run->id);
  Followed restA = drain(*a.follower), restB = drain(*b.follower);
  std::string log = logText(fx.store(), run->id);
  size_t joinedAt = log.find(numbered(1000) + "\n");
  ASSERT_NE(joinedAt, std::string::npos);
  std::string wantA, wantB;
  bracketLines(wantA, log);
  bracketLines(wantB, log.substr(joinedAt));
  std::string gotA(pa.encoded.front());
  for (size_t i = 1; i < pa.encoded.size(); ++i) gotA.append(pa.encoded[i]);
  EXPECT_EQ(gotA + restA.text, wantA);
  EXPECT_EQ(gotB + restB.text, wantB);
  EXPECT_EQ(restA.skipped + restB.skipped, 0u);
}

}  // namespace
}  // namespace tess
