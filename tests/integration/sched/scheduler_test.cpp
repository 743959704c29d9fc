// Schedule ticks with a real Runner and real local processes, on a clock the test moves: due
// tests, gaps, overlapping runs, start failures and the follow-up of run statuses.
#include "sched/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "exec/runner.h"
#include "store/store.h"
#include "support/run_fixture.h"
#include "support/scoped_tz.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using test::utcSeconds;

// Every test hands tickSchedules and runScheduleNow an explicit Time built from a fixed Unix
// second plus nanosecond offsets, so nothing depends on the wall clock. The SchedulerTick fixture
// registers local shell scripts and saves schedules through Store::UpsertSchedule. After each tick
// it reads the stored schedules and runs back, and it waits with test::waitRun before checking any
// finished status. The wait script blocks on the gate file, which keeps runs alive across several
// ticks until a test writes the gate.
constexpr int64_t kSec = 1'000'000'000;
// One minute in nanoseconds (60 × 10^9), matching the nanosecond offsets that plus takes.
constexpr int64_t kMin = 60 * kSec;

// The offset may be negative: plus(now, -1) is one nanosecond before now.
Time plus(Time t, int64_t nanos) { return Time::fromUnixNano(t.unixNano() + nanos); }

class SchedulerTick : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ok script prints its arguments and $K, so tests can check what a run received by reading
    // its output lines.
    fx.addScript("ok", "linux/ok.sh", "linux", "echo \"args=$*\"\necho \"K=$K\"\n");
    fx.addScript("fail", "linux/fail.sh", "linux", "echo failing\nexit 1\n");
    // Waits (at most 60 s) until the file named by its argument exists.
    fx.addScript("wait", "linux/wait.sh", "linux",
                 "for i in $(seq 1200); do [ -e \"$1\" ] && exit 0; sleep 0.05; done\nexit 3\n");
    // The Runner works on the fixture's store, so runs it starts show up in store().Runs() and in
    // the schedules' last-run fields.
    runner = std::make_unique<Runner>(fx.store());
  }
  void TearDown() override {
    // The gate is written before the Runner is reset, so every blocked wait script can exit with
    // status 0 first.
    test::writeText(gate, "open");  // no waiting script outlives the test
    runner.reset();
  }

  Store& store() { return fx.store(); }

  // The returned schedule carries the id and nextAt filled in by UpsertSchedule, and tests read
  // them from it; for interval mode, every is in minutes, since every=10 leads to a nextAt 10 ×
  // kMin later.
  Schedule save(const std::string& scriptId, const std::string& mode, int64_t every,
                const std::string& at, Time when, const std::string& args = "",
                bool enabled = true) {
    Schedule s;
    s.scriptId = scriptId;
    s.target = "local";
    s.args = args;
    s.mode = mode;
    s.every = every;
    s.at = at;
    s.enabled = enabled;
    Status st = store().UpsertSchedule(s, when);
    EXPECT_TRUE(st.ok()) << st.error().message;
    return s;
  }

  // On a miss this records a failure and returns an empty Schedule, so the test goes on and fails
  // at its later checks.
  Schedule get(const std::string& id) {
    for (const Schedule& s : store().Schedules())
      if (s.id == id) return s;
    ADD_FAILURE() << "no schedule " << id;
    return {};
  }

  // Ids of the runs started by schedules, oldest first.
  std::vector<std::string> schedRuns() {
    std::vector<std::string> ids;
    for (const tess::Run& r : store().Runs())
      if (r.origin == "schedule") ids.insert(ids.begin(), r.id);
    return ids;
  }

  test::RunFixture fx;
  test::TempDir tmp;
  std::filesystem::path gate = tmp / "gate";
  std::unique_ptr<Runner> runner;
};

TEST_F(SchedulerTick, DueOnlyWhenEnabledWithANextTimeThatHasCome) {
  const Time now = Time::fromUnixSeconds(1'780'000'000);
  struct Case {
    bool enabled;
    Time nextAt;
    bool due;
  } cases[] = {
      {true, plus(now, -1), true},   {true, now, true},
      {true, plus(now, 1), false},   {true, Time(), false},
      {false, plus(now, -1), false}, {false, Time(), false},
  };
  // The boundaries: a nextAt equal to now is due, and a zero Time is never due, whether the
  // schedule is enabled or not.
  for (const Case& c : cases) {
    Schedule s;
    s.enabled = c.enabled;
    s.nextAt = c.nextAt;
    EXPECT_EQ(schedDue(s, now), c.due) << c.enabled << " " << c.nextAt.rfc3339();
  }
}

TEST_F(SchedulerTick, AMissedScheduleRunsOnceAfterAGap) {
  test::ScopedTZ tz("Asia/Shanghai");
  // 04:00 UTC is 12:00 in Shanghai (UTC+8), so 02:00 has already passed that day and the daily
  // schedule's first time is 02:00 the next day.
  const Time saved = Time::fromUnixSeconds(utcSeconds(2026, 5, 9, 4, 0));  // 12:00 local
  Schedule every10 = save("ok", "interval", 10, "", saved);
  Schedule daily = save("ok", "daily", 0, "02:00", saved);
  EXPECT_EQ(daily.nextAt.rfc3339(), "2026-05-10T02:00:00+08:00");

  // The program was stopped for two days; it is 09:00 on the 11th when it ticks again.
  const Time back = Time::fromUnixSeconds(utcSeconds(2026, 5, 11, 1, 0));
  // 01:00 UTC on the 11th is 09:00 local, well after both planned times.
  tickSchedules(store(), *runner, back);
  ASSERT_EQ(schedRuns().size(), 2u) << "each schedule runs once, missed ones are not made up";
  // The interval counts from the tick, not from the missed planned time.
  EXPECT_EQ(get(every10.id).nextAt, plus(back, 10 * kMin)) << "counted from the tick";
  // The next 02:00 after 09:00 on the 11th falls on the 12th.
  EXPECT_EQ(get(daily.id).nextAt.rfc3339(), "2026-05-12T02:00:00+08:00");
  EXPECT_EQ(get(every10.id).lastAt, back);

  tickSchedules(store(), *runner, plus(back, 15 * kSec));
  tickSchedules(store(), *runner, plus(back, 9 * kMin + 59 * kSec));
  EXPECT_EQ(schedRuns().size(), 2u);
  // At back+10m5s the schedule is due again, and the next time is 10 minutes after this late tick,
  // which gives back+20m5s.
  tickSchedules(store(), *runner, plus(back, 10 * kMin + 5 * kSec));
  EXPECT_EQ(schedRuns().size(), 3u);
  EXPECT_EQ(get(every10.id).nextAt, plus(back, 20 * kMin + 5 * kSec));
  for (const std::string& id : schedRuns()) EXPECT_EQ(test::waitRun(*runner, id).status, "success");
}

TEST_F(SchedulerTick, RunsOfOneScheduleOverlap) {
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  // The gate path is the script's argument, so every run blocks until the gate file appears.
  Schedule s = save("wait", "interval", 1, "", t0, gate.string());
  // Due at 60 s (next 120), not at 75 or 90, due at 120 (next 180), not at 135, and due at 180:
  // three runs.
  for (int64_t at : {60, 75, 90, 120, 135, 180})
    tickSchedules(store(), *runner, plus(t0, at * kSec));

  std::vector<std::string> ids = schedRuns();
  ASSERT_EQ(ids.size(), 3u) << "one run at each minute mark";
  for (const std::string& id : ids)
    EXPECT_EQ(store().Run(id)->status, "running") << "the earlier runs still go on";
  EXPECT_EQ(get(s.id).lastRunId, ids.back());
  EXPECT_EQ(get(s.id).lastStatus, "running");

  test::writeText(gate, "open");
  for (const std::string& id : ids) EXPECT_EQ(test::waitRun(*runner, id).status, "success");
  // At 195 s nothing is due (the next time is 240 s), so this tick only follows up on the last
  // run.
  tickSchedules(store(), *runner, plus(t0, 195 * kSec));
  EXPECT_EQ(get(s.id).lastStatus, "success");
  EXPECT_EQ(schedRuns().size(), 3u);
}

TEST_F(SchedulerTick, FollowUpTurnsRunningIntoTheFinalStatus) {
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  // The fail script exits 1, and its first time is 10 minutes after the save at t0.
  Schedule s = save("fail", "interval", 10, "", t0);
  tickSchedules(store(), *runner, plus(t0, 10 * kMin));
  Schedule started = get(s.id);
  ASSERT_EQ(started.lastStatus, "running");
  ASSERT_FALSE(started.lastRunId.empty());
  EXPECT_EQ(test::waitRun(*runner, started.lastRunId).exitCode, 1);
  EXPECT_EQ(get(s.id).lastStatus, "running") << "only a tick follows up";

  // A follow-up changes only lastStatus and lastMsg; lastRunId, lastAt and nextAt stay as the
  // starting tick set them.
  tickSchedules(store(), *runner, plus(t0, 10 * kMin + 15 * kSec));
  Schedule followed = get(s.id);
  EXPECT_EQ(followed.lastStatus, "failed");
  EXPECT_EQ(followed.lastMsg, "");
  EXPECT_EQ(followed.lastRunId, started.lastRunId);
  EXPECT_EQ(followed.lastAt, started.lastAt);
  EXPECT_EQ(followed.nextAt, started.nextAt);
}

TEST_F(SchedulerTick, AQueuedRunIsFollowedUpOnlyOnceItHasEnded) {
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  runner->SetLimits(RunLimits{1, 1});
  // A run that holds the only slot until the gate opens.
  auto holder = runner->Start(test::runRequest("wait", "local", gate.string()));
  ASSERT_TRUE(holder.ok());
  Schedule s = save("fail", "interval", 10, "", t0);
  tickSchedules(store(), *runner, plus(t0, 10 * kMin));
  const std::string runId = get(s.id).lastRunId;
  // The scheduled run could not get the slot held by the holder run.
  ASSERT_EQ(store().Run(runId)->status, "queued");
  tickSchedules(store(), *runner, plus(t0, 10 * kMin + 15 * kSec));
  // A queued run still counts as unfinished, so the follow-up keeps "running".
  EXPECT_EQ(get(s.id).lastStatus, "running") << "waiting for a slot is no end";

  test::writeText(gate, "open");
  EXPECT_EQ(test::waitRun(*runner, runId).status, "failed");
  tickSchedules(store(), *runner, plus(t0, 10 * kMin + 30 * kSec));
  EXPECT_EQ(get(s.id).lastStatus, "failed");
}

TEST_F(SchedulerTick, ARunThatLeftTheHistoryIsNotFollowedUp) {
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  Schedule s = save("ok", "interval", 10, "", t0);
  tickSchedules(store(), *runner, plus(t0, 10 * kMin));
  const std::string runId = get(s.id).lastRunId;
  test::waitRun(*runner, runId);
  // kMaxRuns further runs push the scheduled run out of the store's history, as the next assertion
  // checks.
  for (int i = 0; i < int(kMaxRuns); ++i) {
    auto r = std::make_shared<tess::Run>();
    r->id = "run-other-" + std::to_string(i);
    r->status = "success";
    store().AddRun(r);
  }
  ASSERT_FALSE(store().Run(runId).has_value());
  tickSchedules(store(), *runner, plus(t0, 10 * kMin + 15 * kSec));
  // With the run gone, the follow-up has nothing to read and leaves the last status and run id as
  // they were.
  EXPECT_EQ(get(s.id).lastStatus, "running");
  EXPECT_EQ(get(s.id).lastRunId, runId);
}

TEST_F(SchedulerTick, AStartFailureIsRecordedAndWaitsForTheNextTime) {
  fx.addScript("doomed", "linux/doomed.sh", "linux", "exit 0\n");
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  Schedule doomed = save("doomed", "interval", 5, "", t0);
  Schedule other = save("ok", "interval", 5, "", t0);

  tickSchedules(store(), *runner, plus(t0, 5 * kMin));
  const std::string firstRun = get(doomed.id).lastRunId;
  ASSERT_FALSE(firstRun.empty());
  test::waitRun(*runner, firstRun);
  // Deleting the script after its first run makes the next start fail.
  ASSERT_TRUE(store().DeleteScript("doomed").ok());

  // The first tick at 5 minutes set nextAt to 10 minutes, so 10m7s is due.
  const Time due = plus(t0, 10 * kMin + 7 * kSec);
  tickSchedules(store(), *runner, due);
  Schedule failed = get(doomed.id);
  EXPECT_EQ(failed.lastStatus, "failed");
  EXPECT_EQ(failed.lastMsg, "脚本不存在");
  EXPECT_EQ(failed.lastRunId, "");
  EXPECT_EQ(failed.lastAt, due);
  // The failed start still counts as an attempt: nextAt is counted from this tick, and lastRunId
  // stays empty because no run exists.
  EXPECT_EQ(failed.nextAt, plus(due, 5 * kMin));
  // The failure did not keep the tick from the schedule after it.
  EXPECT_EQ(get(other.id).lastAt, due);
  EXPECT_EQ(get(other.id).lastStatus, "running");

  // No retry at every tick: the next attempt waits for the next time.
  tickSchedules(store(), *runner, plus(due, 15 * kSec));
  // 15 s later the schedule is not due, so lastAt keeps the failed attempt's time.
  EXPECT_EQ(get(doomed.id).lastAt, due);
  tickSchedules(store(), *runner, plus(due, 5 * kMin));
  EXPECT_EQ(get(doomed.id).lastAt, plus(due, 5 * kMin));
  EXPECT_EQ(get(doomed.id).lastMsg, "脚本不存在");
  // Waiting for every scheduled run keeps processes from outliving the test.
  for (const std::string& id : schedRuns()) test::waitRun(*runner, id);
}

TEST_F(SchedulerTick, DisabledSchedulesRunOnlyWhenAskedAndKeepNoNextTime) {
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  Schedule s = save("ok", "interval", 1, "", t0, "one two", false);
  // A schedule saved disabled gets no next time.
  ASSERT_TRUE(s.nextAt.isZero());
  // Ticks from one minute up to 30 days later never start a disabled schedule.
  for (int64_t m : {1, 2, 60, 60 * 24 * 30}) tickSchedules(store(), *runner, plus(t0, m * kMin));
  EXPECT_TRUE(schedRuns().empty());

  const Time now = plus(t0, 3 * kMin);
  Result<tess::Run> run = runScheduleNow(store(), *runner, get(s.id), now);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->origin, "schedule");
  Schedule after = get(s.id);
  // Running now neither sets a next time on a disabled schedule nor clears one; only lastAt,
  // lastRunId and lastStatus change.
  EXPECT_TRUE(after.nextAt.isZero());
  EXPECT_EQ(after.lastAt, now);
  EXPECT_EQ(after.lastRunId, run->id);
  EXPECT_EQ(after.lastStatus, "running");
  EXPECT_EQ(test::waitRun(*runner, run->id).status, "success");
  std::vector<std::string> lines = test::runLines(*runner, run->id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "args=one two"), lines.end());

  // An enabled schedule keeps its next time when run at once.
  Schedule on = save("ok", "interval", 10, "", t0);
  ASSERT_TRUE(runScheduleNow(store(), *runner, on, now).ok());
  // The next time stays t0+10m, the value the save gave it.
  EXPECT_EQ(get(on.id).nextAt, plus(t0, 10 * kMin));

  // A start error of run-now is only answered, never recorded.
  ASSERT_TRUE(store().DeleteScript("ok").ok());
  Result<tess::Run> refused = runScheduleNow(store(), *runner, get(s.id), plus(now, kMin));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "脚本不存在");
  // Comparing the JSON forms checks that no field of the stored schedule changed.
  EXPECT_EQ(toJson(get(s.id)), toJson(after));
  for (const std::string& id : schedRuns()) test::waitRun(*runner, id);
}

TEST_F(SchedulerTick, TheRunCarriesTheSchedulesRequest) {
  fx.addService("svc-db", "orders-db", "tcp", "127.0.0.1", 5432);
  // The script is tied to the svc-db service, whose details the run takes.
  fx.addScript("svc", "linux/svc.sh", "linux", "echo \"K=$K\"\necho \"url=$SERVICE_URL\"\n",
               {"svc-db"});
  Schedule s;
  s.scriptId = "svc";
  s.target = "local";
  s.args = "a b";
  s.env = {{"K", "from-schedule"}};
  s.mode = "interval";
  s.every = 1;
  s.enabled = true;
  const Time t0 = Time::fromUnixSeconds(1'780'000'000);
  // Interval 1 makes the first time one minute after t0, which the tick below meets.
  ASSERT_TRUE(store().UpsertSchedule(s, t0).ok());
  tickSchedules(store(), *runner, plus(t0, kMin));

  ASSERT_EQ(schedRuns().size(), 1u);
  tess::Run r = test::waitRun(*runner, schedRuns()[0]);
  EXPECT_EQ(r.origin, "schedule");
  EXPECT_EQ(r.group, "");
  EXPECT_EQ(r.args, "a b");
  // The run stores the target as a display label, not as the schedule's "local".
  EXPECT_EQ(r.target, "本机 (linux)");
  EXPECT_EQ(r.service, "orders-db") << "a scheduled run takes the script's first service";
  EXPECT_EQ(r.env.at("K"), "from-schedule");
  std::vector<std::string> lines = test::runLines(*runner, r.id);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "K=from-schedule"), lines.end());
  // The schedule's own map was not changed by the service's variables.
  EXPECT_EQ(get(s.id).env.size(), 1u);
}

}  // namespace
}  // namespace tess
