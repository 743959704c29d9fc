// The Runner's limits: at most N runs at once, at most M per host, the queue in between
// (order, no starvation, cancel, a restart with runs still queued), and time limits. The
// executors here are test functions that hold each run until the test lets it go.
#include "exec/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "exec/live_run.h"
#include "support/run_fixture.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::logLines;
using test::runLines;
using test::runRequest;
using test::waitRun;

// Executors that hold every run (named by its argument line) until `release` lets it go or
// the run is cancelled, and record the order in which runs reached them.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  std::set<std::string> released;
  int active = 0, peak = 0;

  Executor executor() {
    return [this](const ExecCall& c) {
      const std::string name = c.req.args;
      // A cancel wakes the wait through its callback, which takes `mu`: it is registered
      // and removed without `mu` held, or a cancel running it would deadlock with the
      // removal.
      std::stop_callback wake(c.cancel, [this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      {
        std::unique_lock lock(mu);
        order.push_back(name);
        peak = std::max(peak, ++active);
        cv.notify_all();
        cv.wait(lock, [&] { return released.count(name) > 0 || c.cancel.stop_requested(); });
        --active;
      }
      return c.cancel.stop_requested() ? ExecResult{} : ExecResult::exited(0);
    };
  }
  void release(const std::string& name) {
    std::lock_guard lock(mu);
    released.insert(name);
    cv.notify_all();
  }
  // Waits until `n` runs have reached the executors.
  bool reached(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return order.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu);
    return order;
  }
};

class RunnerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.addScript("lx", "linux/a.sh", "linux", "echo a\n");
    fx.addHost("h1", "web1", "linux");
    fx.addHost("h2", "web2", "linux");
  }
  void TearDown() override {
    // Every run still held ends with the runner.
    runner_.reset();
  }

  Runner& runner(RunLimits limits) {
    Executor ex = gate.executor();
    runner_ = std::make_unique<Runner>(fx.store(), RunnerOptions{clock, Executors{ex, ex, ex, ex}, "linux"});
    runner_->SetLimits(limits);
    return *runner_;
  }

  std::string start(const std::string& target, const std::string& name) {
    auto r = runner_->Start(runRequest("lx", target, name));
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return "";
    ids[name] = r->id;
    return r->status;
  }

  std::string status(const std::string& name) {
    auto r = fx.store().Run(ids[name]);
    return r ? r->status : "<missing>";
  }

  test::RunFixture fx;
  Gate gate;
  std::function<Time()> clock = [t0 = Time::now()] { return t0; };
  std::unique_ptr<Runner> runner_;
  std::map<std::string, std::string> ids;
};

TEST_F(RunnerQueueTest, RunsPastTheLimitWaitInOrderAndStartAsSlotsFree) {
  runner(RunLimits{2, 10});
  for (const char* n : {"a", "b"}) EXPECT_EQ(start("local", n), "running") << n;
  for (const char* n : {"c", "d", "e"}) EXPECT_EQ(start("local", n), "queued") << n;
  ASSERT_TRUE(gate.reached(2));
  EXPECT_EQ(runner_->Load().running, 2);
  EXPECT_EQ(runner_->Load().queued, 3);
  // Each queued run says where it stands, and its record is saved as queued.
  EXPECT_EQ(runLines(*runner_, ids["c"]).at(0), "[排队] 等待空闲执行槽位 (第 1 个)");
  EXPECT_EQ(runLines(*runner_, ids["e"]).at(0), "[排队] 等待空闲执行槽位 (第 3 个)");

  gate.release("b");
  ASSERT_TRUE(gate.reached(3));
  EXPECT_EQ(gate.started().back(), "c");
  EXPECT_EQ(status("d"), "queued");
  gate.release("a");
  ASSERT_TRUE(gate.reached(4));
  EXPECT_EQ(gate.started().back(), "d");
  EXPECT_EQ(status("e"), "queued");
  for (const char* n : {"c", "d", "e"}) gate.release(n);
  for (const char* n : {"a", "b", "c", "d", "e"}) EXPECT_EQ(waitRun(*runner_, ids[n]).status, "success") << n;
  // a and b started together, in whatever order their threads reached the executor; the
  // queued ones followed in the order they came.
  std::vector<std::string> order = gate.started();
  ASSERT_EQ(order.size(), 5u);
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_LE(gate.peak, 2);
}

TEST_F(RunnerQueueTest, AHostAtItsLimitLetsOtherHostsPassAndIsServedFirstWhenFree) {
  runner(RunLimits{3, 1});
  EXPECT_EQ(start("h1", "a1"), "running");
  EXPECT_EQ(start("h1", "a2"), "queued");
  EXPECT_EQ(start("h2", "b1"), "running");  // passes a2: its host has room
  EXPECT_EQ(start("h1", "a3"), "queued");
  EXPECT_EQ(start("local", "l1"), "running");  // this machine has no per-host limit
  EXPECT_EQ(start("h2", "b2"), "queued");      // the global limit of 3 is reached
  ASSERT_TRUE(gate.reached(3));

  // h1 frees: its oldest waiting run goes, not the later one, and b2 still waits for h2.
  gate.release("a1");
  ASSERT_TRUE(gate.reached(4));
  EXPECT_EQ(gate.started().back(), "a2");
  EXPECT_EQ(status("a3"), "queued");
  EXPECT_EQ(status("b2"), "queued");
  // A slot frees on this machine: b2's host is still busy, a3's too, so nothing starts.
  gate.release("l1");
  waitRun(*runner_, ids["l1"]);
  EXPECT_EQ(status("a3"), "queued");
  EXPECT_EQ(status("b2"), "queued");
  gate.release("b1");
  ASSERT_TRUE(gate.reached(5));
  EXPECT_EQ(gate.started().back(), "b2");
  for (const char* n : {"a2", "a3", "b2"}) gate.release(n);
  for (const auto& [name, id] : ids) EXPECT_EQ(waitRun(*runner_, id).status, "success") << name;
  // The first three started at once, in whatever order their threads reached the executor.
  std::vector<std::string> order = gate.started();
  ASSERT_EQ(order.size(), 6u);
  std::sort(order.begin(), order.begin() + 3);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "l1", "a2", "b2", "a3"}));
}

TEST_F(RunnerQueueTest, RaisingTheLimitStartsWaitingRunsAtOnce) {
  runner(RunLimits{1, 1});
  start("h1", "a");
  start("h1", "b");
  start("h2", "c");
  ASSERT_TRUE(gate.reached(1));
  runner_->SetLimits(RunLimits{5, 2});
  ASSERT_TRUE(gate.reached(3));
  EXPECT_EQ(runner_->Load().queued, 0);
  for (const char* n : {"a", "b", "c"}) gate.release(n);
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(waitRun(*runner_, ids[n]).status, "success");
}

TEST_F(RunnerQueueTest, ACancelledQueuedRunNeverStarts) {
  runner(RunLimits{1, 4});
  start("local", "a");
  start("local", "b");
  start("local", "c");
  ASSERT_TRUE(gate.reached(1));
  ASSERT_TRUE(runner_->Cancel(ids["b"]).ok());
  tess::Run b = waitRun(*runner_, ids["b"], 5s);
  EXPECT_EQ(b.status, "canceled");
  EXPECT_EQ(b.exitCode, -1);
  std::vector<std::string> lines = logLines(fx.store(), ids["b"]);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[排队] 等待空闲执行槽位 (第 1 个)");
  EXPECT_EQ(lines[1], "[已取消]");
  EXPECT_EQ(lines[2], "[结束] 退出码=-1 状态=canceled 耗时=0s");
  EXPECT_EQ(fx.reopen()->Run(ids["b"])->status, "canceled");

  gate.release("a");
  gate.release("c");
  EXPECT_EQ(waitRun(*runner_, ids["c"]).status, "success");
  EXPECT_EQ(gate.started(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(RunnerQueueTest, StopAllEndsTheQueueWithoutStartingIt) {
  runner(RunLimits{1, 4});
  start("local", "a");
  start("local", "b");
  ASSERT_TRUE(gate.reached(1));
  runner_->StopAll(5s);
  EXPECT_EQ(waitRun(*runner_, ids["a"], 5s).status, "canceled");
  EXPECT_EQ(waitRun(*runner_, ids["b"], 5s).status, "canceled");
  EXPECT_EQ(gate.started(), (std::vector<std::string>{"a"}));
}

TEST_F(RunnerQueueTest, CancelManyEndsTheQueuedAtOnceAndStopsTheRunning) {
  runner(RunLimits{1, 4});
  for (const char* n : {"a", "b", "c", "d"}) start("local", n);
  ASSERT_TRUE(gate.reached(1));
  EXPECT_EQ(runner_->CancelMany({ids["a"], ids["b"], ids["c"], "run-unknown"}), 3);
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(waitRun(*runner_, ids[n], 5s).status, "canceled") << n;
  // d was not named: it starts in the slot a gave back.
  ASSERT_TRUE(gate.reached(2));
  EXPECT_EQ(gate.started(), (std::vector<std::string>{"a", "d"}));
  // Every end is on disk.
  auto again = fx.reopen();
  for (const char* n : {"b", "c"}) EXPECT_EQ(again->Run(ids[n])->status, "canceled") << n;
  EXPECT_EQ(runner_->CancelMany({ids["a"]}), 0) << "a finished run is not cancelled again";
  gate.release("d");
  EXPECT_EQ(waitRun(*runner_, ids["d"]).status, "success");
}

TEST_F(RunnerQueueTest, QueuedRunsOfAStoppedProgramLoadCanceledWithTheReasonInTheirLog) {
  runner(RunLimits{1, 4});
  start("local", "a");
  start("local", "b");
  ASSERT_TRUE(gate.reached(1));
  // The files as a killed program leaves them: a is running, b queued.
  auto again = fx.reopen();
  auto a = again->Run(ids["a"]), b = again->Run(ids["b"]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, "failed");
  EXPECT_EQ(b->status, "canceled");
  EXPECT_EQ(b->exitCode, -1);
  std::vector<std::string> lines = logLines(*again, ids["b"]);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kQueuedAtRestart);
  gate.release("a");
  gate.release("b");
}

TEST_F(RunnerQueueTest, ATimeLimitEndsTheRunFailedWithItsLine) {
  fx.addScript("limited", "linux/l.sh", "linux", "sleep 60\n");
  {
    // The script carries a limit; a request may set its own, 0 meaning none.
    tess::Script s = *fx.store().Script("limited");
    s.timeoutSec = 1;
    ASSERT_TRUE(fx.store().UpsertScript("", s).ok());
  }
  runner(RunLimits{});
  auto byScript = runner_->Start(runRequest("limited", "local", "t1"));
  ASSERT_TRUE(byScript.ok());
  EXPECT_EQ(byScript->timeoutSec, 1);
  RunRequest own = runRequest("lx", "local", "t2");
  own.timeoutSec = 1;
  auto byRequest = runner_->Start(own);
  ASSERT_TRUE(byRequest.ok());
  RunRequest none = runRequest("limited", "local", "free");
  none.timeoutSec = 0;
  auto unlimited = runner_->Start(none);
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ(unlimited->timeoutSec, 0);

  for (const auto& id : {byScript->id, byRequest->id}) {
    tess::Run r = waitRun(*runner_, id, 20s);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.exitCode, -1);
    std::vector<std::string> lines = logLines(fx.store(), id);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[超时] 运行超过 1 秒，已终止");
    EXPECT_EQ(lines.back().rfind("[结束] 退出码=-1 状态=failed", 0), 0u) << lines.back();
  }
  EXPECT_EQ(fx.store().Run(unlimited->id)->status, "running") << "a run without a limit is not ended";
  gate.release("free");
  EXPECT_EQ(waitRun(*runner_, unlimited->id).status, "success");
}

TEST_F(RunnerQueueTest, ATimeLimitOutOfRangeIsRefused) {
  runner(RunLimits{});
  for (int64_t bad : {int64_t{-1}, kMaxTimeoutSec + 1}) {
    RunRequest req = runRequest("lx");
    req.timeoutSec = bad;
    auto r = runner_->Start(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "时间限制需在 0~604800 秒之间");
  }
  EXPECT_TRUE(fx.store().Runs().empty());
}

TEST(RunLimitsOf, StoredValuesOutOfRangeTakeTheDefaults) {
  struct Case {
    int64_t maxRuns, perHost;
    int wantRuns, wantHost;
  } cases[] = {
      {0, 0, 32, 4}, {1, 1, 1, 1}, {512, 512, 512, 512}, {513, -1, 32, 4}, {100, 8, 100, 8},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.maxRuns = c.maxRuns;
    cfg.maxRunsPerHost = c.perHost;
    RunLimits l = runLimitsOf(cfg);
    EXPECT_EQ(l.maxRuns, c.wantRuns) << c.maxRuns;
    EXPECT_EQ(l.perHost, c.wantHost) << c.perHost;
  }
}

}  // namespace
}  // namespace tess
