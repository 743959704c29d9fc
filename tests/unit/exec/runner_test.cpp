// The Runner: start checks, the run's task and its status, the end line, live runs with their
// replay buffer, Cancel, StopAll and Shutdown. The executors here are test functions; the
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
#include "unit/exec/runner_fixture.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::logLines;
using test::runLines;
using test::runRequest;
using test::waitRun;

// Each request here must be refused with exactly its message. After all cases, the store lists no
// runs, the runs folder is empty and no executor was called, so a refusal must leave no record or
// log file behind.
TEST_F(RunnerTest, StartErrorsLeaveNothingBehind) {
  struct Case {
    RunRequest req;
    std::string message;
  } cases[] = {
      {runRequest("nope"), "脚本不存在"},
      // The API rule comes before the host is looked up: this host does not exist.
      {runRequest("api", "no-such-host"), "API 脚本从管理机发起请求，仅支持本机执行"},
      {[] {
         // The script exists, so the only thing wrong with this request is the service id that
         // names no service.
         auto r = runRequest("lx");
         r.serviceId = "gone";
         return r;
       }(),
       "服务不存在"},
      {runRequest("win"), "脚本目标系统为 windows, 本机为 linux, 不能本地执行"},
      {runRequest("lx", "no-such-host"), "主机不存在"},
      {runRequest("lx", "h-win"), "脚本目标系统为 linux, 主机 win1 为 windows"},
  };
  // ASSERT_FALSE ends the test at the first case that starts, before that run could add to the
  // leftovers checked below.
  for (const auto& c : cases) {
    auto run = runner().Start(c.req);
    ASSERT_FALSE(run.ok()) << c.message;
    EXPECT_EQ(run.error().message, c.message);
  }
  // These checks run once after every case, so a leftover from any one case fails them.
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
    // A new Runner for each case, each with a different local system, over the same store and
    // recording executors. Each run is waited for before the Runner goes out of scope.
    Runner r(fx.store(), RunnerOptions{clock, rec.all(), c.localOS});
    auto run = r.Start(runRequest(c.scriptId));
    ASSERT_TRUE(run.ok()) << run.error().message;
    // The target label carries the local system the Runner was given, for example "本机 (windows)"
    // in the second case.
    EXPECT_EQ(run->target, std::string("本机 (") + c.localOS + ")");
    EXPECT_EQ(waitRun(r, run->id).status, "success");
  }
  // All three cases called the api executor, so neither the script's marked system nor the local
  // one changed the dispatch.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"api", "api", "api"}));
}

TEST_F(RunnerTest, ShutdownCancelsTheRunsSavesThemAndRefusesNewOnes) {
  // The work holds until its run is cancelled, for at most 30 s, so only Shutdown's cancel ends
  // these runs.
  rec.body = [](const ExecCall& c) {
    (void)waitForStop(c.cancel, 30s);
    return ExecResult::exited(-1);
  };
  auto a = runner().Start(runRequest("lx"));
  auto b = runner().Start(runRequest("lx", "h-lin"));
  ASSERT_TRUE(a.ok() && b.ok());
  // 0 here because both runs followed the cancel in time. In the next test one run outlives the
  // deadline and the result is 1.
  EXPECT_EQ(runner().Shutdown(30s), 0);
  // Saved by the time Shutdown returns: the program ends right after it.
  auto saved = fx.reopen();
  for (const auto& id : {a->id, b->id}) {
    EXPECT_EQ(saved->Run(id)->status, "canceled");
    auto lines = logLines(fx.store(), id);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[已取消]");
    // The elapsed time after the end line's prefix is not fixed, so only the prefix is compared.
    EXPECT_EQ(lines.back().rfind("[结束] 退出码=-1 状态=canceled 耗时=", 0), 0u) << lines.back();
  }

  // Once Shutdown has run, Start is refused. The record count stays at the two runs from before.
  auto late = runner().Start(runRequest("lx"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "程序正在退出，不再开始新的执行");
  EXPECT_EQ(fx.store().Runs().size(), 2u);
  // One log file per run, so a count of 2 shows the refused start made no log file.
  size_t logs = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fx.dataDir() / "runs"))
    ++logs;
  EXPECT_EQ(logs, 2u);
}

TEST_F(RunnerTest, ShutdownReturnsAtItsDeadlineWithTheRunsStillGoing) {
  OneShot release;
  // This work ignores cancellation and holds for up to 20 s unless released, so Shutdown has to
  // give up at its 300 ms deadline.
  rec.body = [&](const ExecCall&) {
    release.waitUntil(std::chrono::steady_clock::now() + 20s);
    return ExecResult::exited(0);
  };
  auto a = runner().Start(runRequest("lx"));
  ASSERT_TRUE(a.ok());
  auto t = std::chrono::steady_clock::now();
  // One run is still going when the deadline passes.
  EXPECT_EQ(runner().Shutdown(300ms), 1);
  auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // far below the 20 s the work would hold it
  release.fire();
  // The work returns exit 0 once released, but the run ends canceled because Shutdown had already
  // requested the stop.
  EXPECT_EQ(waitRun(runner(), a->id).status, "canceled");
}

TEST_F(RunnerTest, LogFileThatCannotBeCreatedFailsTheStart) {
  std::filesystem::remove_all(fx.dataDir() / "runs");
  // A plain file named runs stands where the folder should be, so the run's log file cannot be
  // opened. Start fails with an error starting "open " and keeps no record.
  test::writeText(fx.dataDir() / "runs", "a file where the folder should be");
  auto run = runner().Start(runRequest("lx"));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message.rfind("open ", 0), 0u) << run.error().message;
  EXPECT_TRUE(fx.store().Runs().empty());
}

TEST_F(RunnerTest, ALinkInPlaceOfTheRunsFolderIsNeverWrittenThrough) {
  test::TempDir outside;
  std::filesystem::remove_all(fx.dataDir() / "runs");
  // The runs folder is replaced by a link to a folder outside the data folder. Start must refuse
  // with a message naming runs and write nothing into the outside folder.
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
  // The second store opens the same data folder with a key path that does not exist, so the stored
  // password of h-lin cannot be read back.
  opts.protector = newDataProtector(elsewhere / "missing" / "key");
  auto other = newStore(fx.dataDir(), opts);
  ASSERT_TRUE(other) << other.error().message;
  Runner r(**other, RunnerOptions{clock, rec.all(), "linux"});
  auto run = r.Start(runRequest("lx", "h-lin"));
  ASSERT_FALSE(run.ok());
  const std::string& msg = run.error().message;
  // The message names both the host (web1) and the key path. The second store holds no run and no
  // executor was called.
  EXPECT_NE(msg.find("web1"), std::string::npos) << msg;
  EXPECT_NE(msg.find((elsewhere / "missing" / "key").string()), std::string::npos) << msg;
  EXPECT_TRUE((*other)->Runs().empty());
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(RunnerTest, StartAnswersTheRecordBeforeTheWorkIsDone) {
  OneShot release;
  // The work blocks until released, so the record Start returns shows the run before its work
  // ends.
  rec.body = [&](const ExecCall&) {
    release.wait();
    return ExecResult::exited(0);
  };
  auto run = runner().Start(runRequest("lx", "h-lin", "-v x"));
  ASSERT_TRUE(run.ok()) << run.error().message;
  // A status of running, exit code -1 and a zero end time together mark a run that has not ended.
  EXPECT_EQ(run->status, "running");
  EXPECT_EQ(run->exitCode, -1);
  // For a host target the record shows the host's name, web1, not the id h-lin.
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
  // Only once the work is released does the run end with success and a set end time.
  release.fire();
  tess::Run ended = waitRun(runner(), run->id);
  EXPECT_EQ(ended.status, "success");
  EXPECT_FALSE(ended.endedAt.isZero());

  auto local = runner().Start(runRequest("lx"));
  ASSERT_TRUE(local.ok());
  // A local run is labelled with the Runner's local system, here linux.
  EXPECT_EQ(local->target, "本机 (linux)");
  EXPECT_EQ(local->targetOS, "linux");
  waitRun(runner(), local->id);
}

// Each case checks which executor gets the run. Windows scripts go to winrm on h-win and to ssh on
// h-winssh, linux scripts on h-lin go to ssh, and api scripts go to the api executor.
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
    // Cleared for each case, so each case must record exactly one executor call.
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
  // The request's own SERVICE_URL wins over the service's value even though it is empty. The
  // service adds SERVICE_HOST and SERVICE_PORT, and the request keeps MINE.
  req.env = {{"SERVICE_URL", ""}, {"MINE", "1"}};
  auto run = runner().Start(req);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->service, "shop");
  EXPECT_EQ(run->env.at("SERVICE_URL"), "");
  EXPECT_EQ(run->env.at("SERVICE_HOST"), "10.0.0.5");
  EXPECT_EQ(run->env.at("SERVICE_PORT"), "8080");
  EXPECT_EQ(run->env.at("MINE"), "1");
  waitRun(runner(), run->id);
  // The executor received exactly the merged environment saved on the run.
  EXPECT_EQ(seen, run->env);
  // The run's first line names the service and its URL before any output of the work.
  EXPECT_EQ(runLines(runner(), run->id).at(0),
            "[服务] shop http://10.0.0.5:8080/api（注入 SERVICE_* 环境变量）");
}

TEST_F(RunnerTest, OnlyScheduledRunsTakeTheScriptsFirstService) {
  RunRequest scheduled = runRequest("svc");
  // With origin "schedule", the script's first service is used without a serviceId in the request.
  scheduled.origin = "schedule";
  auto run = runner().Start(scheduled);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->service, "shop");
  EXPECT_EQ(run->env.at("SERVICE_NAME"), "shop");
  waitRun(runner(), run->id);

  // The same script started by a plain runRequest gets no service and an empty environment.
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
         // An error beside exit code 0 still fails the run. Code 0 is kept, and the error line
         // comes before the end line.
         return ExecResult{0, Error("late")};
       },
       "failed",
       0,
       {"[执行错误] late", "[结束] 退出码=0 状态=failed 耗时=0s"}},
      // The cancel arrives after the work ended but before the status is decided.
      {"cancel after the work",
       [](const ExecCall& c) {
         // The run's own cancel is requested inside the work, just before it returns. Canceled
         // beats both code 7 and the error, and the error is not logged.
         c.live.cancel().request_stop();
         return ExecResult{7, Error("ignored")};
       },
       "canceled",
       7,
       {"[已取消]", "[结束] 退出码=7 状态=canceled 耗时=0s"}},
  };
  Time t0 = Time::now();
  // A fixed clock makes every run's elapsed time 0s in the end lines.
  clock = [t0] { return t0; };
  for (const auto& c : cases) {
    rec.body = c.body;
    tess::Run run = startAndWait(runRequest("lx"));
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.exitCode, c.code) << c.name;
    auto lines = runLines(runner(), run.id);
    ASSERT_GE(lines.size(), c.tail.size());
    // Only the last tail.size() lines are compared, for example the final two in the error cases.
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << c.name;
    // The saved history catches up with the end state (the task saves it right after `done`).
    EXPECT_EQ(savedStatus(run.id, c.status), c.status) << c.name;
  }
}

// The cases show the rounding: 1,400 ms and 500 ms show 1s, 499 ms shows 0s, 61,600 ms rounds to
// 62 s and shows 1m2s, and 3,603,000 ms shows 1h0m3s.
TEST_F(RunnerTest, EndLineRoundsTheElapsedTimeToWholeSeconds) {
  struct Case {
    int64_t ms;
    const char* shown;
  } cases[] = {{1'400, "1s"}, {61'600, "1m2s"},      {500, "1s"},
               {499, "0s"},   {3'603'000, "1h0m3s"}, {600'000, "10m0s"}};
  std::atomic<int64_t> offsetMs{0};
  Time t0 = Time::now();
  // The clock reads t0 plus offsetMs, so a test can move time from inside the work.
  clock = [&] { return Time::fromUnixNano(t0.unixNano() + offsetMs.load() * 1'000'000); };
  for (const auto& c : cases) {
    // Reset before each start, so the run starts at t0 and ends at t0 plus ms once the work has
    // moved the clock.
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
    // The work emits a line and then throws instead of returning a result.
    throw std::runtime_error("index out of range");
  };
  tess::Run run = startAndWait(runRequest("lx"));
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.exitCode, -1);
  // A fault in the task gives no end line. The fault text, after "[内部错误] ", is the last line both
  // in memory and in the log file.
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
  // With helper.sh deleted, the run first restores it from the built-in seed and logs a recovery
  // line as its first line.
  std::filesystem::remove(fx.dataDir() / "scripts" / "kit" / "helper.sh");
  tess::Run run = startAndWait(runRequest("seed-kit"));
  EXPECT_EQ(run.status, "success");
  EXPECT_EQ(runLines(runner(), run.id).at(0), "[配套文件恢复] kit/helper.sh（来自内置种子）");
  EXPECT_TRUE(std::filesystem::exists(fx.dataDir() / "scripts" / "kit" / "helper.sh"));
  // The executor gets both companion files, main first.
  EXPECT_EQ(files, (std::vector<std::string>{"kit/main.sh", "kit/helper.sh"}));

  // A file that the library can't give back ends the run before the executor.
  rec.calls.clear();
  // The script's own file is deleted. It is not restored, so the run fails before the executor.
  std::filesystem::remove(fx.dataDir() / "scripts" / "linux" / "a.sh");
  tess::Run broken = startAndWait(runRequest("lx"));
  EXPECT_EQ(broken.status, "failed");
  EXPECT_EQ(broken.exitCode, -1);
  EXPECT_TRUE(rec.calls.empty());
  auto lines = runLines(runner(), broken.id);
  // Two lines: an error line naming linux/a.sh, then the end line.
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
  // Cancelling a running run succeeds at once. The run then ends canceled with exit code -1.
  EXPECT_TRUE(runner().Cancel(run->id).ok());
  tess::Run ended = waitRun(runner(), run->id);
  EXPECT_EQ(ended.status, "canceled");
  EXPECT_EQ(ended.exitCode, -1);
  auto lines = runLines(runner(), run->id);
  // Only the cancel marker and the end line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[已取消]");

  // Again, on the finished run: no error, nothing changes.
  EXPECT_TRUE(runner().Cancel(run->id).ok());
  EXPECT_EQ(runLines(runner(), run->id), lines);
  EXPECT_EQ(fx.store().Run(run->id)->status, "canceled");

  // An id that names no run is the only case that returns an error.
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
  // Both runs ignore the cancel, so StopAll returns at 300 ms with the work still holding.
  runner().StopAll(300ms);
  auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);  // far below the 20 s the work would hold it
  // The stop was still requested on each live run before StopAll returned.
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
  // This run follows the cancel, so StopAll(30s) can return as soon as the run is done.
  auto c = runner().Start(runRequest("lx"));
  ASSERT_TRUE(c.ok());
  runner().StopAll(30s);
  EXPECT_TRUE(runner().Live(c->id)->done().fired());
  EXPECT_EQ(fx.store().Run(c->id)->status, "canceled");
  // Run a had already ended and keeps its canceled status.
  EXPECT_EQ(fx.store().Run(a->id)->status, "canceled");
}

}  // namespace
}  // namespace tess
