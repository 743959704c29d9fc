// The schedule list (schedules.json).
#include <algorithm>
#include <mutex>

#include "core/ids.h"
#include "store/next_after.h"
#include "store/store.h"

namespace tess {

std::vector<Schedule> Store::Schedules() const {
  std::shared_lock lock(mu_);
  return scheds_;
}

Status Store::UpsertSchedule(Schedule& sched, Time now) {
  std::unique_lock lock(mu_);
  if (sched.id.empty()) {
    sched.id = newID("sched");
    sched.createdAt = now;
  }
  sched.nextAt = nextAfter(now, sched);
  auto it = std::find_if(scheds_.begin(), scheds_.end(),
                         [&](const Schedule& s) { return s.id == sched.id; });
  if (it != scheds_.end()) {
    // A secret value sent back masked, as the listing shows it, keeps the stored one.
    for (auto& [name, value] : sched.env) {
      if (value != kPasswordMask) continue;
      auto old = it->env.find(name);
      value = old != it->env.end() ? old->second : std::string();
    }
    // What the store and the ticks wrote is theirs, whatever the request carried.
    sched.createdAt = it->createdAt;
    sched.lastAt = it->lastAt;
    sched.lastRunId = it->lastRunId;
    sched.lastStatus = it->lastStatus;
    sched.lastMsg = it->lastMsg;
    *it = sched;
  } else {
    // A new schedule has no stored value a mask could stand for.
    for (auto& [name, value] : sched.env)
      if (value == kPasswordMask) value.clear();
    // The first save of a caller-chosen id is a creation too.
    if (sched.createdAt.isZero()) sched.createdAt = now;
    scheds_.push_back(sched);
  }
  return saveScheds();
}

Status Store::DeleteSchedule(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it =
      std::find_if(scheds_.begin(), scheds_.end(), [&](const Schedule& s) { return s.id == id; });
  if (it == scheds_.end()) return Error(kNoSchedule, ErrorKind::NotFound);
  scheds_.erase(it);
  return saveScheds();
}

Status Store::SchedRecord(const std::string& id, const std::string& runId,
                          const std::string& status, const std::string& msg, SchedAdvance advance,
                          Time now) {
  std::unique_lock lock(mu_);
  for (Schedule& s : scheds_) {
    if (s.id != id) continue;
    s.lastAt = now;
    s.lastRunId = runId;
    s.lastStatus = status;
    s.lastMsg = msg;
    if (advance == SchedAdvance::Next) s.nextAt = nextAfter(now, s);
    break;
  }
  return saveScheds();
}

Status Store::SchedStatus(const std::string& id, const std::string& runId,
                          const std::string& status) {
  std::unique_lock lock(mu_);
  for (Schedule& s : scheds_) {
    if (s.id != id) continue;
    // A newer run started in the meantime owns lastStatus now; its own follow-up will come.
    if (s.lastRunId != runId || s.lastStatus == status) return {};
    s.lastStatus = status;
    return saveScheds();
  }
  return {};
}

}  // namespace tess
