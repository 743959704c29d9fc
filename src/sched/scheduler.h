#pragma once

#include <chrono>
#include <string>

#include "core/result.h"
#include "core/time.h"
#include "exec/run_request.h"
#include "store/records.h"

namespace tess {

class Runner;
class Store;

/// The tick period of the schedule loop, also the delay of its first tick after start-up.
inline constexpr std::chrono::seconds kSchedTickPeriod{15};

/// The run a schedule asks for: its script, target, arguments and environment, origin
/// "schedule", no group and no service (the runner picks the script's first one).
RunRequest schedRequest(const Schedule& sched);

/// True when `sched` falls due by itself at `now`: enabled, with a next time that `now` has
/// reached. An enabled schedule with the zero next time never does.
bool schedDue(const Schedule& sched, Time now);

/// One tick at `now`, over a copy of the list in list order: copies the final status of each
/// schedule's last run once it has ended, and starts every due schedule, recording the run or
/// the start error and moving its next time on from `now`. Runs of one schedule may overlap.
void tickSchedules(Store& store, Runner& runner, Time now);

/// Starts `sched` at once, disabled or not and without checking it, and records the run
/// without moving its next time; a start error is returned and recorded nowhere.
Result<Run> runScheduleNow(Store& store, Runner& runner, const Schedule& sched, Time now);

}  // namespace tess
