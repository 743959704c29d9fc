// The schedule list of the store: what a save fills in and keeps, records of start attempts,
// status follow-ups, deletion, and the file behind it all.
#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "store/store.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

// One minute in nanoseconds, the unit of unixNano differences.
constexpr int64_t kMin = 60'000'000'000;

// Whole minutes after a fixed base in Unix seconds, so at(10) minus at(0) is exactly ten minutes.
Time at(int64_t minutes) { return Time::fromUnixSeconds(1'780'000'000 + minutes * 60); }

// An interval schedule for a local run of script lx with fixed args and env; each test changes
// only what it checks.
Schedule every(int64_t minutes, bool enabled = true) {
  Schedule s;
  s.scriptId = "lx";
  s.target = "local";
  s.args = "-v";
  s.env = {{"K", "v"}};
  s.mode = "interval";
  s.every = minutes;
  s.enabled = enabled;
  return s;
}

class StoreSchedules : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts change signals so tests can tell which calls wrote the list.
    store().SetOnChange([this] { ++changes; });
  }
  Store& store() { return fx.store(); }

  // The list as schedules.json holds it, read back by a second store (a restart).
  std::vector<Schedule> onDisk() { return fx.reopen()->Schedules(); }

  test::RunFixture fx;
  std::atomic<int> changes{0};
};

// A new schedule gets a sched- id and a createdAt equal to the save time. nextAt is one interval
// later, so at(0) plus 10 minutes gives at(10). lastAt stays zero until a start is recorded.
// UpsertSchedule writes these values back into the caller's record.
TEST_F(StoreSchedules, NewSchedulesGetIdTimesAndKeepCreationOrder) {
  Schedule a = every(10);
  ASSERT_TRUE(store().UpsertSchedule(a, at(0)).ok());
  EXPECT_TRUE(a.id.starts_with("sched-")) << a.id;
  EXPECT_EQ(a.createdAt, at(0));
  EXPECT_EQ(a.nextAt, at(10));
  EXPECT_TRUE(a.lastAt.isZero());

  Schedule b = every(5, false);
  ASSERT_TRUE(store().UpsertSchedule(b, at(1)).ok());
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(b.nextAt.isZero()) << "a disabled schedule has no next time";

  // A caller-chosen id that is not stored yet is a creation as well.
  Schedule c = every(1);
  c.id = "sched-own";
  ASSERT_TRUE(store().UpsertSchedule(c, at(2)).ok());
  EXPECT_EQ(c.createdAt, at(2));

  // The list in memory and the list in a reopened store must agree on order, which follows
  // creation, and each caller's copy must equal the stored record.
  for (const std::vector<Schedule>& list : {store().Schedules(), onDisk()}) {
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, a.id);
    EXPECT_EQ(list[1].id, b.id);
    EXPECT_EQ(list[2].id, "sched-own");
    EXPECT_EQ(toJson(list[0]), toJson(a));
    EXPECT_EQ(toJson(list[1]), toJson(b));
  }
  // Each of the three saves signals exactly one change.
  EXPECT_EQ(changes, 3);
}

// A save takes args, env and every from the caller but keeps createdAt and the last-run fields as
// stored, so forged values are ignored. nextAt is computed from the save time: at(15) plus 30
// minutes gives at(45). The edited record keeps index 0 instead of moving to the end.
TEST_F(StoreSchedules, ASaveKeepsTheStoredFieldsAndReplacesInPlace) {
  Schedule first = every(10);
  ASSERT_TRUE(store().UpsertSchedule(first, at(0)).ok());
  Schedule second = every(20);
  ASSERT_TRUE(store().UpsertSchedule(second, at(0)).ok());
  // Records a start of first at minute 10, so it has last-run fields for the save to keep.
  ASSERT_TRUE(
      store().SchedRecord(first.id, "run-1", "running", "", SchedAdvance::Next, at(10)).ok());
  const Schedule stored = store().Schedules()[0];

  Schedule edit = stored;
  edit.args = "--new";
  edit.env.clear();
  edit.every = 30;
  edit.createdAt = at(999);
  edit.lastAt = at(999);
  edit.lastRunId = "run-forged";
  edit.lastStatus = "success";
  edit.lastMsg = "forged";
  edit.nextAt = at(999);
  ASSERT_TRUE(store().UpsertSchedule(edit, at(15)).ok());

  // The caller's record comes back as stored.
  EXPECT_EQ(edit.createdAt, at(0));
  EXPECT_EQ(edit.lastAt, at(10));
  EXPECT_EQ(edit.lastRunId, "run-1");
  EXPECT_EQ(edit.lastStatus, "running");
  EXPECT_EQ(edit.lastMsg, "");
  EXPECT_EQ(edit.nextAt, at(45)) << "timing restarts from the save";
  EXPECT_EQ(edit.args, "--new");
  EXPECT_TRUE(edit.env.empty());

  std::vector<Schedule> list = onDisk();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(toJson(list[0]), toJson(edit));
  EXPECT_EQ(list[1].id, second.id);
}

// Disabling clears nextAt. Enabling again counts from that save, so at(7) plus 10 gives at(17),
// not a time based on the original creation.
TEST_F(StoreSchedules, SwitchingOffAndOnRestartsTheTiming) {
  Schedule s = every(10);
  ASSERT_TRUE(store().UpsertSchedule(s, at(0)).ok());
  s.enabled = false;
  ASSERT_TRUE(store().UpsertSchedule(s, at(3)).ok());
  EXPECT_TRUE(s.nextAt.isZero());
  s.enabled = true;
  ASSERT_TRUE(store().UpsertSchedule(s, at(7)).ok());
  EXPECT_EQ(s.nextAt, at(17));
}

TEST_F(StoreSchedules, RecordsOfStartAttempts) {
  Schedule s = every(10);
  ASSERT_TRUE(store().UpsertSchedule(s, at(0)).ok());

  // With Next, nextAt moves one interval on from the recorded time: at(11) plus 10 gives at(21).
  // An empty run id is stored as given.
  ASSERT_TRUE(
      store().SchedRecord(s.id, "", "failed", "脚本不存在", SchedAdvance::Next, at(11)).ok());
  Schedule got = onDisk()[0];
  EXPECT_EQ(got.lastAt, at(11));
  EXPECT_EQ(got.lastRunId, "");
  EXPECT_EQ(got.lastStatus, "failed");
  EXPECT_EQ(got.lastMsg, "脚本不存在");
  EXPECT_EQ(got.nextAt, at(21));

  // Run-now: recorded, next time untouched, the old message cleared.
  ASSERT_TRUE(store().SchedRecord(s.id, "run-2", "running", "", SchedAdvance::Keep, at(13)).ok());
  got = onDisk()[0];
  EXPECT_EQ(got.lastAt, at(13));
  EXPECT_EQ(got.lastRunId, "run-2");
  EXPECT_EQ(got.lastStatus, "running");
  EXPECT_EQ(got.lastMsg, "");
  EXPECT_EQ(got.nextAt, at(21));

  // An id that is gone changes nothing but still writes the list.
  int before = changes;
  ASSERT_TRUE(
      store().SchedRecord("sched-gone", "run-3", "running", "", SchedAdvance::Next, at(20)).ok());
  // The signal count rises by one even though no schedule matched, and the stored record is
  // unchanged.
  EXPECT_EQ(changes, before + 1);
  EXPECT_EQ(toJson(store().Schedules()[0]), toJson(got));
}

// SchedStatus writes only when the named run is the schedule's last run and the status differs. It
// leaves lastAt, nextAt and lastMsg as they were.
TEST_F(StoreSchedules, StatusFollowUpWritesOnlyChangesOfTheLastRun) {
  Schedule s = every(10);
  ASSERT_TRUE(store().UpsertSchedule(s, at(0)).ok());
  ASSERT_TRUE(store().SchedRecord(s.id, "run-1", "running", "", SchedAdvance::Next, at(10)).ok());

  int before = changes;
  ASSERT_TRUE(store().SchedStatus(s.id, "run-1", "running").ok());
  EXPECT_EQ(changes, before) << "same status: no write";

  ASSERT_TRUE(store().SchedStatus(s.id, "run-1", "failed").ok());
  EXPECT_EQ(changes, before + 1);
  Schedule got = onDisk()[0];
  EXPECT_EQ(got.lastStatus, "failed");
  EXPECT_EQ(got.lastMsg, "");
  EXPECT_EQ(got.lastAt, at(10));
  EXPECT_EQ(got.nextAt, at(20));

  // A run started since (run-now) owns the status: a late follow-up of the older run must not
  // overwrite it, or the newer run's own end would never be followed up.
  ASSERT_TRUE(store().SchedRecord(s.id, "run-2", "running", "", SchedAdvance::Keep, at(12)).ok());
  ASSERT_TRUE(store().SchedStatus(s.id, "run-1", "success").ok());
  EXPECT_EQ(store().Schedules()[0].lastStatus, "running");

  // An unknown schedule id is not an error for a status follow-up.
  EXPECT_TRUE(store().SchedStatus("sched-gone", "run-1", "success").ok());
}

TEST_F(StoreSchedules, Delete) {
  Schedule a = every(10), b = every(20);
  ASSERT_TRUE(store().UpsertSchedule(a, at(0)).ok());
  ASSERT_TRUE(store().UpsertSchedule(b, at(0)).ok());

  // Deleting an unknown id fails with a message and leaves the list as it was. Deleting again
  // after a successful delete fails the same way.
  Status st = store().DeleteSchedule("sched-gone");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "定时任务不存在");
  EXPECT_EQ(store().Schedules().size(), 2u);

  ASSERT_TRUE(store().DeleteSchedule(a.id).ok());
  std::vector<Schedule> list = onDisk();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_FALSE(store().DeleteSchedule(a.id).ok());
}

// A failed write returns an error and sends no change signal, yet b stays in memory. The next
// successful write of the list, here by SchedRecord, puts both schedules on disk.
TEST_F(StoreSchedules, AFailedWriteIsReportedAndCaughtUpLater) {
  Schedule a = every(10);
  ASSERT_TRUE(store().UpsertSchedule(a, at(0)).ok());
  // A folder where the file should go makes the rename fail.
  std::filesystem::path file = fx.dataDir() / "schedules.json";
  std::filesystem::remove(file);
  test::writeText(file / "blocker", "x");
  int before = changes;

  Schedule b = every(20);
  Status st = store().UpsertSchedule(b, at(1));
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(changes, before) << "no change signal without a write";

  // Clears the folder and its file, so the next write can create schedules.json.
  std::filesystem::remove_all(file);
  ASSERT_TRUE(store().SchedRecord(a.id, "run-1", "running", "", SchedAdvance::Next, at(10)).ok());
  std::vector<Schedule> list = onDisk();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, b.id);
}

// The last-run text fields are left out while empty, but lastAt is written as the zero time text.
// nextAt minus createdAt is exactly one interval.
TEST_F(StoreSchedules, StoredFormOfTheRecord) {
  Schedule s = every(10);
  ASSERT_TRUE(store().UpsertSchedule(s, at(0)).ok());
  Json j = toJson(s);
  for (const char* key : {"id", "scriptId", "target", "args", "env", "mode", "every", "at",
                          "enabled", "createdAt", "nextAt", "lastAt"})
    EXPECT_TRUE(j.contains(key)) << key;
  for (const char* key : {"lastRunId", "lastStatus", "lastMsg"})
    EXPECT_FALSE(j.contains(key)) << key << " is left out when empty";
  EXPECT_EQ(j["lastAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s.nextAt.unixNano() - s.createdAt.unixNano(), 10 * kMin);
}

}  // namespace
}  // namespace tess
