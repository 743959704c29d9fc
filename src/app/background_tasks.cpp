/*
 * Runs the program's background work. A ticker loop on a detached thread pauses, then ticks,
 * forever. Three start-up hooks hand a cloud backup, a host probe and the schedule tick to the
 * API's background group or to a ticker.
 */
#include "app/background_tasks.h"

#include "api/api.h"
#include "api/hosts_api.h"
#include "api/schedules_api.h"
#include "cloud/cloud_mgr.h"
#include "core/detached_thread.h"
#include "core/thread_guard.h"
#include "sched/scheduler.h"
#include "store/store.h"

namespace tess {

void startTicker(std::chrono::milliseconds period, std::function<void()> tick, Delay delay) {
  startDetachedThread([period, tick = std::move(tick), delay = std::move(delay)] {
    // A failing tick ends that tick only; the next one comes as usual.
    for (;;) {
      guardThread("background tick", [&] {
        delay(period);
        tick();
      });
    }
  });
}

bool cloudBackupDue(const CloudBackup& cloud, Time now) {
  if (!cloud.enabled || cloud.url.empty()) return false;
  if (cloud.lastAt.isZero()) return true;
  // The gap is compared in nanoseconds, 86,400 seconds times 10^9. A last attempt exactly 24 hours
  // ago is not yet due.
  return now.unixNano() - cloud.lastAt.unixNano() > int64_t{86'400} * 1'000'000'000;
}

void startCloudBackup(API& api) {
  if (!api.cloud) return;
  if (!cloudBackupDue(api.store.Config().cloud, Time::now())) return;
  api.background.spawnOrRun("cloud backup", [&api] { api.cloud->AutoBackup(); });
}

void startHostProbe(API& api) {
  api.background.spawnOrRun("host probe", [&api] { probeHosts(api); });
}

void startScheduleTicker(API& api) {
  startTicker(kSchedTickPeriod, [&api] { schedTick(api); });
}

}  // namespace tess
