// The schedule endpoints over loopback HTTP: the real API with a Runner running real local
// processes, on a clock the test sets.
#include "api/schedules_api.h"

#include <gtest/gtest.h>

#include <mutex>

#include "exec/runner.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/run_fixture.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using test::ApiReply;

// One minute in nanoseconds (60 × 10^9), the unit added to Time::unixNano() values here; "every"
// counts minutes, so every = 10 puts nextAt at t0 + 10 * kMin.
constexpr int64_t kMin = 60'000'000'000;

// The fixture gives a store with two linux scripts and one windows script, a windows host "hw", a
// Runner wired into the API, and an API clock that only the test moves.
class SchedulesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // "lx" echoes its arguments and succeeds, "bad" exits 1 so a tick can record a failed run, and
    // "win" targets windows so a local run of it is refused.
    addScript("lx", "linux/a.sh", "linux", "echo \"args=$*\"\nexit 0\n");
    addScript("bad", "linux/bad.sh", "linux", "exit 1\n");
    addScript("win", "windows/a.ps1", "windows", "Write-Output a\n");
    // The windows host is what makes a linux script on target "hw" an OS mismatch in
    // RefusedSavesStoreNothing.
    Host h;
    h.id = "hw";
    h.name = "app-win";
    h.addr = "127.0.0.1";
    h.user = "ops";
    h.os = "windows";
    ASSERT_TRUE(srv.store().UpsertHost(h).ok());
    // The Runner is built on the same store the API serves, so runs it starts show up in
    // /api/runs.
    runner = std::make_unique<Runner>(srv.store());
    srv.api().runner = runner.get();
    // The API reads time only through this clock; it takes mu, as setNow does, so a request and a
    // clock move never touch `now` at once.
    srv.api().clock = [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
  // The API's pointer is cleared before the Runner is destroyed, so the API never points at a
  // freed Runner.
  void TearDown() override {
    srv.api().runner = nullptr;
    runner.reset();
  }

  // Stores `content` as the file of a custom script; a failed upsert fails SetUp at once.
  void addScript(const std::string& id, const std::string& file, const std::string& os,
                 const std::string& content) {
    Script s;
    s.id = id;
    s.name = "Script " + id;
    s.file = file;
    s.os = os;
    s.custom = true;
    ASSERT_TRUE(srv.store().UpsertScript(content, s).ok());
  }

  void setNow(Time t) {
    std::lock_guard lock(mu);
    now = t;
  }

  // Builds a save body with args fixed to "x y" so tests can follow them into the run; `every` is
  // read in interval mode and `at` (HH:MM) in daily mode.
  static Json body(const std::string& scriptId, const std::string& target, const std::string& mode,
                   int64_t every, const std::string& at, bool enabled = true) {
    return Json{{"scriptId", scriptId}, {"target", target}, {"args", "x y"},     {"mode", mode},
                {"every", every},       {"at", at},         {"enabled", enabled}};
  }

  // A body without an id creates a schedule; one carrying an existing id replaces it.
  ApiReply save(const Json& b) { return srv.call("POST", "/api/schedules", b); }

  test::ApiServer srv{&test::emptySeed()};
  std::unique_ptr<Runner> runner;
  std::mutex mu;
  // A fixed start instant makes createdAt and nextAt predictable.
  Time now = Time::fromUnixSeconds(1'780'000'000);
};

// An error reply must be exactly {"error": message} plus a newline, typed as UTF-8 JSON; `what`
// names the failing case.
void expectError(const ApiReply& r, int status, const std::string& message,
                 const std::string& what = "") {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.body, dumpJson(Json{{"error", message}}) + "\n") << what;
  EXPECT_EQ(r.contentType, "application/json; charset=utf-8") << what;
}

TEST_F(SchedulesApi, SaveListAndReplace) {
  ApiReply empty = srv.call("GET", "/api/schedules");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.contentType, "application/json; charset=utf-8");

  // t0 is kept because the clock moves later in the test.
  const Time t0 = now;
  ApiReply r = save(body("lx", "local", "interval", 10, ""));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id = r.json["id"];
  EXPECT_TRUE(id.starts_with("sched-")) << id;
  EXPECT_EQ(r.json["createdAt"], t0.rfc3339());
  EXPECT_EQ(r.json["nextAt"], Time::fromUnixNano(t0.unixNano() + 10 * kMin).rfc3339());
  // The zero time stands for "never run".
  EXPECT_EQ(r.json["lastAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(r.json["args"], "x y");

  // Only switching it off, then on: no next time, then the timing counts from the save.
  Json edit = r.json;
  edit["enabled"] = false;
  // Disabling at t0 + 3 min clears nextAt.
  setNow(Time::fromUnixNano(t0.unixNano() + 3 * kMin));
  EXPECT_EQ(save(edit).json["nextAt"], "0001-01-01T00:00:00Z");
  edit["enabled"] = true;
  edit["every"] = 20;
  // What the store and the ticks write can't be set through a save.
  edit["createdAt"] = "2001-02-03T04:05:06Z";
  edit["lastAt"] = "2001-02-03T04:05:06Z";
  edit["lastRunId"] = "run-forged";
  edit["lastStatus"] = "success";
  edit["lastMsg"] = "forged";
  // Re-enabled at t0 + 5 min with every 20, the next time counts from this save: 5 + 20 = 25
  // minutes after t0, not 20 after createdAt.
  setNow(Time::fromUnixNano(t0.unixNano() + 5 * kMin));
  ApiReply replaced = save(edit);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.json["id"], id);
  EXPECT_EQ(replaced.json["createdAt"], t0.rfc3339());
  EXPECT_EQ(replaced.json["lastAt"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(replaced.json.contains("lastRunId"));
  EXPECT_FALSE(replaced.json.contains("lastStatus"));
  EXPECT_FALSE(replaced.json.contains("lastMsg"));
  EXPECT_EQ(replaced.json["nextAt"], Time::fromUnixNano(t0.unixNano() + 25 * kMin).rfc3339());

  ApiReply second = save(body("win", "hw", "daily", 0, "23:59", false));
  ASSERT_EQ(second.status, 200) << second.body;
  ApiReply list = srv.call("GET", "/api/schedules");
  // The list keeps save order, and the replaced schedule keeps its first place.
  ASSERT_EQ(list.json.size(), 2u) << list.body;
  EXPECT_EQ(list.json[0], replaced.json);
  EXPECT_EQ(list.json[1], second.json);
}

TEST_F(SchedulesApi, RefusedSavesStoreNothing) {
  const std::string utf8 = "请求体不是合法 UTF-8（客户端编码问题，请用 UTF-8 发送）";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"{", "请求格式错误"},
      {"[1]", "请求格式错误"},
      {R"({"scriptId":"lx","every":"ten"})", "请求格式错误"},
      {"{\"scriptId\":\"\xff\"}", utf8},
      {body("gone", "local", "interval", 5, "").dump(), "脚本不存在"},
      {body("win", "local", "interval", 5, "").dump(),
       "脚本目标系统为 windows，本机为 linux，不能本地执行"},
      {body("lx", "nohost", "weekly", 5, "").dump(), "主机不存在"},
      {body("lx", "hw", "interval", 5, "").dump(), "脚本目标系统为 linux，主机 app-win 为 windows"},
      {body("lx", "local", "weekly", 5, "").dump(), "未知计划模式: weekly"},
      {body("lx", "local", "daily", 0, "25:00").dump(), "每日时间格式应为 HH:MM"},
      {body("lx", "local", "daily", 0, "2:00").dump(), "每日时间格式应为 HH:MM"},
      {body("lx", "local", "daily", 0, "02:60").dump(), "每日时间格式应为 HH:MM"},
      {body("lx", "local", "interval", 0, "").dump(), "间隔需在 1~10080 分钟之间"},
      {body("lx", "local", "interval", 10081, "").dump(), "间隔需在 1~10080 分钟之间"},
      {body("lx", "local", "interval", 0, "", false).dump(), "间隔需在 1~10080 分钟之间"},
  };
  // Each body is sent with an explicit JSON Content-Type and must answer 400 with its own message.
  for (const Case& c : cases)
    expectError(srv.call("POST", "/api/schedules", c.body, {{"Content-Type", "application/json"}}),
                400, c.want, c.body);
  EXPECT_EQ(srv.call("GET", "/api/schedules").body, "[]\n");
  // A refused save does not even create the schedules file.
  EXPECT_FALSE(std::filesystem::exists(srv.dataDir() / "schedules.json"));

  // These are the accepted bounds just inside the refused 0, 10081, 25:00 and 02:60.
  for (const Json& ok :
       {body("lx", "local", "interval", 1, ""), body("lx", "local", "interval", 10080, ""),
        body("lx", "local", "daily", 0, "00:00"), body("lx", "local", "daily", 0, "23:59")})
    EXPECT_EQ(save(ok).status, 200) << ok.dump();
}

TEST_F(SchedulesApi, AFailedWriteAnswers500) {
  // Writing a file under schedules.json makes that path a directory, so storing the schedules file
  // fails; the 500 error must name the file.
  test::writeText(srv.dataDir() / "schedules.json" / "blocker", "x");
  ApiReply r = save(body("lx", "local", "interval", 5, ""));
  EXPECT_EQ(r.status, 500) << r.body;
  ASSERT_TRUE(r.json.contains("error")) << r.body;
  EXPECT_NE(r.json["error"].get<std::string>().find("schedules.json"), std::string::npos) << r.body;
}

TEST_F(SchedulesApi, Delete) {
  std::string id = save(body("lx", "local", "interval", 5, "")).json["id"];
  expectError(srv.call("DELETE", "/api/schedules/sched-gone"), 404, "定时任务不存在");
  // pathSegment escapes the id for use in the URL.
  ApiReply del = srv.call("DELETE", "/api/schedules/" + test::pathSegment(id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "{\"ok\":\"1\"}\n");
  EXPECT_EQ(srv.call("GET", "/api/schedules").body, "[]\n");
  expectError(srv.call("DELETE", "/api/schedules/" + id), 404, "定时任务不存在");
}

TEST_F(SchedulesApi, RunNow) {
  expectError(srv.call("POST", "/api/schedules/sched-gone/run"), 404, "定时任务不存在");

  // A disabled schedule can still be run by hand.
  ApiReply saved = save(body("lx", "local", "interval", 5, "", false));
  const std::string id = saved.json["id"];
  // The clock moves one minute so lastAt shows the run time, not the save time.
  setNow(Time::fromUnixNano(now.unixNano() + kMin));
  ApiReply run = srv.call("POST", "/api/schedules/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json["status"], "running");
  EXPECT_EQ(run.json["origin"], "schedule");
  EXPECT_EQ(run.json["args"], "x y");
  EXPECT_EQ(run.json["scriptId"], "lx");
  const std::string runId = run.json["id"];
  EXPECT_EQ(test::waitRun(*runner, runId).status, "success");

  Json after = srv.call("GET", "/api/schedules").json[0];
  EXPECT_EQ(after["nextAt"], "0001-01-01T00:00:00Z") << "a disabled schedule keeps no next time";
  EXPECT_EQ(after["lastRunId"], runId);
  // lastStatus is the status recorded when the run started, even though the run has finished by
  // now.
  EXPECT_EQ(after["lastStatus"], "running");
  EXPECT_EQ(after["lastAt"], now.rfc3339());

  // The runner's refusal is answered and recorded nowhere.
  ASSERT_TRUE(srv.store().DeleteScript("lx").ok());
  expectError(srv.call("POST", "/api/schedules/" + id + "/run"), 400, "脚本不存在");
  EXPECT_EQ(srv.call("GET", "/api/schedules").json[0], after);
}

TEST_F(SchedulesApi, TicksStartDueSchedulesAndFollowTheirRuns) {
  const Time t0 = now;
  ASSERT_EQ(save(body("bad", "local", "interval", 5, "")).status, 200);
  // At t0 + 5 min the schedule is due; the tick starts it and moves nextAt on by one interval, to
  // t0 + 10 min.
  setNow(Time::fromUnixNano(t0.unixNano() + 5 * kMin));
  schedTick(srv.api());
  Json started = srv.call("GET", "/api/schedules").json[0];
  ASSERT_EQ(started["lastStatus"], "running") << started.dump();
  EXPECT_EQ(started["nextAt"], Time::fromUnixNano(t0.unixNano() + 10 * kMin).rfc3339());
  EXPECT_EQ(test::waitRun(*runner, started["lastRunId"]).exitCode, 1);

  // 15 seconds later the run has ended; the next tick copies its outcome into the schedule without
  // starting another run, because nextAt is still 5 minutes away.
  setNow(Time::fromUnixNano(t0.unixNano() + 5 * kMin + 15'000'000'000));
  schedTick(srv.api());
  Json followed = srv.call("GET", "/api/schedules").json[0];
  EXPECT_EQ(followed["lastStatus"], "failed");
  EXPECT_FALSE(followed.contains("lastMsg"));
  EXPECT_EQ(followed["lastRunId"], started["lastRunId"]);

  // The run history shows it as a scheduled run.
  ApiReply runs = srv.call("GET", "/api/runs");
  // Exactly one run proves the second tick started nothing.
  ASSERT_EQ(runs.json.size(), 1u) << runs.body;
  EXPECT_EQ(runs.json[0]["origin"], "schedule");
}

}  // namespace
}  // namespace tess
