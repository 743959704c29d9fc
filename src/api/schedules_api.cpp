// The schedule endpoints: list, save, delete and run at once; and the tick the shell repeats.
#include "api/schedules_api.h"

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "exec/runner.h"
#include "platform/desktop.h"
#include "sched/schedule_check.h"
#include "sched/scheduler.h"
#include "store/store.h"
#include "store/secret_params.h"

namespace tess {
namespace handlers {

// GET /api/schedules
void listScheds(API& api, http::Request&, http::Response& res) {
  std::vector<Schedule> scheds = api.store.Schedules();
  maskScheduleSecrets(api.store.Scripts(), scheds);
  writeJSON(res, jsonArray(scheds));
}

// POST /api/schedules: a new schedule when the body has no id. Every save, also one that only
// switches the schedule on, counts its timing from now.
void saveSched(API& api, http::Request& req, http::Response& res) {
  Schedule sched;
  if (!decodeBody(req, res, sched)) return;
  if (Status st = validateSchedule(api.store, sched, localOS()); !st)
    return writeErr(res, 400, st.error().message);
  if (Status st = api.store.UpsertSchedule(sched, api.Now()); !st)
    return writeErr(res, 500, st.error().message);
  std::vector<Schedule> saved{sched};
  maskScheduleSecrets(api.store.Scripts(), saved);
  writeJSON(res, toJson(saved.front()));
}

// DELETE /api/schedules/{id}
void delSched(API& api, http::Request& req, http::Response& res) {
  if (Status st = api.store.DeleteSchedule(req.param("id")); !st)
    return writeErr(res, st.error());
  writeOK(res);
}

// POST /api/schedules/{id}/run: starts the schedule now, also a disabled one; its next time
// stays as it is.
void runSched(API& api, http::Request& req, http::Response& res) {
  const std::string id = req.param("id");
  for (const Schedule& sched : api.store.Schedules()) {
    if (sched.id != id) continue;
    if (!api.runner) return writeErr(res, 500, "执行引擎未就绪");
    Result<Run> run = runScheduleNow(api.store, *api.runner, sched, api.Now());
    if (!run) return writeErr(res, 400, run.error().message);
    return writeJSON(res, toJson(*run));
  }
  writeErr(res, 404, kNoSchedule);
}

}  // namespace handlers

void schedTick(API& api) {
  if (api.runner) tickSchedules(api.store, *api.runner, api.Now());
}

}  // namespace tess
