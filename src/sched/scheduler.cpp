#include "sched/scheduler.h"

#include <exception>

#include "core/log.h"
#include "exec/runner.h"
#include "store/store.h"

namespace tess {
namespace {

// Copies the final status of the schedule's last run once that run has ended. A run that left
// the history (only the newest 200 stay) changes nothing.
void followUp(Store& store, const Schedule& sched) {
  if (sched.lastRunId.empty() || sched.lastStatus != "running") return;
  std::optional<Run> run = store.Run(sched.lastRunId);
  if (!run || run->status == "running" || run->status == "queued") return;
  (void)store.SchedStatus(sched.id, sched.lastRunId, run->status);
}

void startDue(Store& store, Runner& runner, const Schedule& sched, Time now) {
  Result<Run> run = runner.Start(schedRequest(sched));
  // A failing schedule waits for its next time like any other: no retry at every tick. A
  // write failure is caught up by the next successful write.
  if (run)
    (void)store.SchedRecord(sched.id, run->id, "running", "", SchedAdvance::Next, now);
  else
    (void)store.SchedRecord(sched.id, "", "failed", run.error().message, SchedAdvance::Next, now);
}

}  // namespace

RunRequest schedRequest(const Schedule& sched) {
  RunRequest req;
  req.scriptId = sched.scriptId;
  req.target = sched.target;
  req.args = sched.args;
  req.env = sched.env;
  req.origin = "schedule";
  return req;
}

bool schedDue(const Schedule& sched, Time now) {
  return sched.enabled && !sched.nextAt.isZero() && !(now < sched.nextAt);
}

void tickSchedules(Store& store, Runner& runner, Time now) {
  for (const Schedule& sched : store.Schedules()) {
    // The tick thread lives as long as the program: one schedule's fault must not end it.
    try {
      followUp(store, sched);
      if (schedDue(sched, now)) startDue(store, runner, sched, now);
    } catch (const std::exception& e) {
      logLine("定时任务 " + sched.id + " 处理失败: " + e.what());
    }
  }
}

Result<Run> runScheduleNow(Store& store, Runner& runner, const Schedule& sched, Time now) {
  Result<Run> run = runner.Start(schedRequest(sched));
  if (run) (void)store.SchedRecord(sched.id, run->id, "running", "", SchedAdvance::Keep, now);
  return run;
}

}  // namespace tess
