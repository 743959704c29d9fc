// The checks before a schedule is saved: script, target, then the timing rule, each with the
// operator's message, in that order.
#include "sched/schedule_check.h"

#include <gtest/gtest.h>

#include "support/run_fixture.h"

namespace tess {
namespace {

class ScheduleCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.addScript("lx", "linux/a.sh", "linux", "echo a\n");
    fx.addScript("win", "windows/a.ps1", "windows", "Write-Output a\n");
    fx.addScript("apiLx", "api/ping.api.json", "linux", "{}\n");
    fx.addScript("apiWin", "api/win.api.json", "windows", "{}\n");
    fx.addHost("hl", "db-linux", "linux");
    fx.addHost("hw", "app-win", "windows", "winrm");
  }

  // The message of the first failing check, or "" when the schedule passes.
  std::string check(const Schedule& s) {
    Status st = validateSchedule(fx.store(), s, "linux");
    return st.ok() ? "" : st.error().message;
  }

  test::RunFixture fx;
};

Schedule sched(const std::string& scriptId, const std::string& target, const std::string& mode,
               int64_t every = 0, const std::string& at = "", bool enabled = true) {
  Schedule s;
  s.scriptId = scriptId;
  s.target = target;
  s.mode = mode;
  s.every = every;
  s.at = at;
  s.enabled = enabled;
  return s;
}

TEST_F(ScheduleCheck, ScriptAndTargetComeBeforeTheMode) {
  struct Case {
    Schedule s;
    std::string want;
  } cases[] = {
      {sched("gone", "local", "weekly"), "脚本不存在"},
      {sched("gone", "nohost", "interval", 5), "脚本不存在"},
      {sched("win", "local", "weekly"), "脚本目标系统为 windows，本机为 linux，不能本地执行"},
      {sched("lx", "nohost", "weekly"), "主机不存在"},
      {sched("lx", "hw", "weekly"), "脚本目标系统为 linux，主机 app-win 为 windows"},
      {sched("win", "hl", "interval", 5), "脚本目标系统为 windows，主机 db-linux 为 linux"},
      // An API script is refused on any host before the host is looked up.
      {sched("apiLx", "hl", "interval", 5), "API 脚本仅支持本机执行"},
      {sched("apiLx", "nohost", "weekly"), "API 脚本仅支持本机执行"},
      // "local" is matched exactly; anything else names a host.
      {sched("lx", "Local", "interval", 5), "主机不存在"},
      {sched("lx", "local", "weekly"), "未知计划模式: weekly"},
      {sched("lx", "local", ""), "未知计划模式: "},
      {sched("lx", "hl", "Daily", 0, "02:00"), "未知计划模式: Daily"},
      // The checks hold for disabled schedules too.
      {sched("win", "local", "interval", 5, "", false),
       "脚本目标系统为 windows，本机为 linux，不能本地执行"},
      {sched("lx", "local", "interval", 0, "", false), "间隔需在 1~10080 分钟之间"},
      // Accepted.
      {sched("lx", "local", "interval", 5), ""},
      {sched("lx", "hl", "daily", 0, "02:00"), ""},
      {sched("win", "hw", "interval", 5), ""},
      {sched("apiLx", "local", "interval", 5), ""},
      {sched("apiWin", "local", "daily", 0, "00:00"), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check(c.s), c.want) << c.s.scriptId << " on " << c.s.target << " " << c.s.mode;
}

TEST_F(ScheduleCheck, DailyTimes) {
  const std::string bad = "每日时间格式应为 HH:MM";
  struct Case {
    std::string at;
    std::string want;
  } cases[] = {
      {"25:00", bad},
      {"2:00", bad},
      {"02:60", bad},
      {"24:00", bad},
      {"", bad},
      {"02:00\n", bad},
      {" 02:00", bad},
      {"02:00:00", bad},
      {"0200", bad},
      {"02-00", bad},
      {"\xef\xbc\x90\xef\xbc\x92:00", bad},  // full-width digits
      {"23:59", ""},
      {"00:00", ""},
      {"19:30", ""},
      {"20:05", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(sched("lx", "local", "daily", 0, c.at)), c.want) << '"' << c.at << '"';
    // `every` does not matter in daily mode.
    EXPECT_EQ(check(sched("lx", "local", "daily", 99999, c.at)), c.want) << '"' << c.at << '"';
  }
}

TEST_F(ScheduleCheck, IntervalBounds) {
  const std::string bad = "间隔需在 1~10080 分钟之间";
  struct Case {
    int64_t every;
    std::string want;
  } cases[] = {{0, bad}, {10081, bad}, {-1, bad}, {INT64_MIN, bad}, {1, ""}, {10080, ""}, {60, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(check(sched("lx", "local", "interval", c.every)), c.want) << c.every;
    // `at` does not matter in interval mode.
    EXPECT_EQ(check(sched("lx", "local", "interval", c.every, "99:99")), c.want) << c.every;
  }
}

}  // namespace
}  // namespace tess
