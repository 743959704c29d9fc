/*
 * Converts a RunRequest to and from JSON. fromJson first resets the target to defaults and then
 * reads each field in turn, stopping at the first failing read, so the fields after it keep their
 * defaults.
 */
#include "exec/run_request.h"

namespace tess {

Json toJson(const RunRequest& v) {
  Json j = Json::object();
  j["scriptId"] = v.scriptId;
  j["target"] = v.target;
  j["args"] = v.args;
  Json env = Json::object();
  for (const auto& [k, val] : v.env) env[k] = val;
  // An empty env map is written as null, not as an empty object.
  j["env"] = v.env.empty() ? Json(nullptr) : env;
  j["group"] = v.group;
  j["origin"] = v.origin;
  j["serviceId"] = v.serviceId;
  if (v.timeoutSec) j["timeoutSec"] = *v.timeoutSec;
  return j;
}

Status fromJson(const Json& j, RunRequest& v) {
  v = RunRequest{};
  if (!j.is_object())
    return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into RunRequest");
  TESS_TRY(readField(j, "scriptId", v.scriptId));
  TESS_TRY(readField(j, "target", v.target));
  TESS_TRY(readField(j, "args", v.args));
  TESS_TRY(readField(j, "env", v.env));
  TESS_TRY(readField(j, "group", v.group));
  TESS_TRY(readField(j, "origin", v.origin));
  TESS_TRY(readField(j, "serviceId", v.serviceId));
  // A missing or null timeoutSec leaves the optional empty, so the runner falls back to the
  // script's own limit; an explicit 0 is kept.
  if (const Json* t = findKey(j, "timeoutSec"); t != nullptr && !t->is_null()) {
    int64_t sec = 0;
    TESS_TRY(readField(j, "timeoutSec", sec));
    v.timeoutSec = sec;
  }
  return {};
}

}  // namespace tess
