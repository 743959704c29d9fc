#include "sched/schedule_check.h"

#include <regex>
#include <string>

#include "exec/run_request.h"
#include "store/catalog.h"
#include "store/store.h"

namespace tess {
namespace {

// Compiled once at start; \d is an ASCII digit here, and $ is the end of the text only, so a
// trailing line feed is refused too.
const std::regex kDailyTime(R"(^([01]\d|2[0-3]):[0-5]\d$)");

}  // namespace

bool validDailyTime(std::string_view at) {
  return std::regex_match(at.begin(), at.end(), kDailyTime);
}

Status validateSchedule(const Store& store, const Schedule& sched, std::string_view localOS) {
  std::optional<Script> script = store.Script(sched.scriptId);
  if (!script) return Error("脚本不存在");
  const bool api = effectiveLang(*script) == "api";

  if (sched.target == kLocalTarget) {
    // API tests send their requests from this machine whatever system they are marked for.
    if (!api && script->os != localOS)
      return Error("脚本目标系统为 " + script->os + "，本机为 " + std::string(localOS) +
                   "，不能本地执行");
  } else {
    if (api) return Error("API 脚本仅支持本机执行");
    std::optional<Host> host = store.Host(sched.target);
    if (!host) return Error("主机不存在");
    if (host->os != script->os)
      return Error("脚本目标系统为 " + script->os + "，主机 " + host->name + " 为 " + host->os);
  }

  if (sched.mode == "daily") {
    if (!validDailyTime(sched.at)) return Error("每日时间格式应为 HH:MM");
  } else if (sched.mode == "interval") {
    if (sched.every < 1 || sched.every > kMaxEveryMinutes)
      return Error("间隔需在 1~10080 分钟之间");
  } else {
    return Error("未知计划模式: " + sched.mode);
  }
  return {};
}

}  // namespace tess
