// Secret script parameters and the record-change stream, over real HTTP against an in-process
// server with a Runner and real local processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "api/record_events.h"
#include "api/schedules_api.h"
#include "exec/local_exec.h"
#include "exec/runner.h"
#include "store/secret_params.h"
#include "store/store.h"
#include "support/http_call.h"
#include "support/run_fixture.h"
#include "support/served_handler.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"
#include "support/zip_files.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::SseClient;

// The secret value. Later checks search the API answers, the record files and the exported package
// for it, so any hit anywhere counts as a leak.
constexpr char kSecret[] = "Param-5ecret-Pw-8841";
// kSecret written backwards, which is what the script's rev pipeline prints. Finding it in the log
// shows the value reached the script's environment, though the clear text itself never reaches the
// log.
constexpr char kReversed[] = "1488-wP-terce5-maraP";

class LiveRecords : public ::testing::Test {
 protected:
  // Stores script "sec" with DB_PWD flagged secret and MODE left plain, so each test can start
  // runs of it through the API.
  void SetUp() override {
    // Prints the password reversed: proof that it arrived, without it reaching the log.
    Script s;
    s.id = s.name = "sec";
    s.file = "linux/sec.sh";
    s.os = "linux";
    Param pwd, mode;
    pwd.name = "DB_PWD";
    pwd.secret = true;
    mode.name = "MODE";
    s.params = {pwd, mode};
    // The script echoes $* as args=[...], so a test can tell an empty command line from one that
    // carries the parameters.
    ASSERT_TRUE(fx.store()
                    .UpsertScript("echo \"rev=$(printf '%s' \"$DB_PWD\" | rev) mode=$MODE args=[$*]\"\n", s)
                    .ok());
  }
  // Teardown order matters. The server goes first, so no handler is still running. Then the API,
  // which holds a raw pointer to the runner. The runner goes last.
  void TearDown() override {
    served.reset();
    api.reset();
    runner.reset();
  }

  void serve(Store& store) {
    Executors ex;
    // The lambda reads `local` at each call. A test can set it before or after serve; while it is
    // empty, runs go to real processes through execLocal.
    ex.local = [this](const ExecCall& c) { return local ? local(c) : execLocal(c); };
    runner = std::make_unique<Runner>(store, RunnerOptions{nullptr, ex, ""});
    api = std::make_unique<API>(store);
    api->runner = runner.get();
    // The router is captured by value once, when serving starts.
    served = std::make_unique<test::ServedHandler>(
        [router = api->Routes()](http::Request& req, http::Response& res) { router.serve(req, res); });
  }

  // Sends the body as JSON only when it is not null. Keeps the raw answer in `last` for failure
  // messages. Returns an empty Json when the request fails or the body does not parse.
  Json call(const std::string& method, const std::string& target, const Json& body = nullptr,
            int* status = nullptr) {
    std::map<std::string, std::string> headers;
    std::string text;
    if (!body.is_null()) {
      headers["Content-Type"] = "application/json";
      text = dumpJson(body);
    }
    auto r = test::httpRequest(served->port(), method, target, headers, text);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return Json();
    last = r->body;
    if (status) *status = r->status;
    auto j = parseJson(r->body);
    return j.ok() ? *j : Json();
  }

  test::RunFixture fx;
  std::function<ExecResult(const ExecCall&)> local;
  std::unique_ptr<Runner> runner;
  std::unique_ptr<API> api;
  std::unique_ptr<test::ServedHandler> served;
  std::string last;  // the body of the last answer
};

TEST_F(LiveRecords, SecretParametersReachTheScriptAndNoRecordInTheClear) {
  serve(fx.store());
  int st = 0;
  Json run = call("POST", "/api/runs",
                  Json{{"scriptId", "sec"}, {"target", "local"},
                       {"env", {{"DB_PWD", kSecret}, {"MODE", "fast"}}}},
                  &st);
  ASSERT_EQ(st, 200) << last;
  // The answer replaces the secret with six asterisks and leaves MODE as given.
  EXPECT_EQ(run["env"].value("DB_PWD", ""), "******");
  EXPECT_EQ(run["env"].value("MODE", ""), "fast") << "other values stay as given";
  std::string id = run.value("id", "");
  EXPECT_EQ(test::waitRun(*runner, id).status, "success");
  std::string log = *fx.store().RunLog(id);
  EXPECT_NE(log.find(std::string("rev=") + kReversed + " mode=fast args=[]"), std::string::npos)
      << "the script got the value in its environment, none on its command line: " << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);

  // A schedule holding the password: listed masked, protected at rest, sent back masked keeps it.
  Json sched = call("POST", "/api/schedules",
                    Json{{"scriptId", "sec"}, {"target", "local"}, {"mode", "interval"},
                         {"every", 60}, {"enabled", false},
                         {"env", {{"DB_PWD", kSecret}, {"MODE", "slow"}}}},
                    &st);
  ASSERT_EQ(st, 200) << last;
  EXPECT_EQ(sched["env"].value("DB_PWD", ""), "******");
  std::string schedId = sched.value("id", "");
  Json listed = call("GET", "/api/schedules");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["env"].value("DB_PWD", ""), "******");
  // Posting the listed record again sends the mask back as DB_PWD. The store must keep the saved
  // secret rather than store the asterisks.
  sched = listed[0];
  sched["enabled"] = true;
  call("POST", "/api/schedules", sched, &st);
  ASSERT_EQ(st, 200) << last;
  ASSERT_EQ(fx.store().Schedules().size(), 1u);
  EXPECT_EQ(fx.store().Schedules()[0].env.at("DB_PWD"), kSecret) << "the mask kept the value";
  std::string atRest = test::readText(fx.dataDir() / "schedules.json");
  EXPECT_EQ(atRest.find(kSecret), std::string::npos) << atRest;
  // At rest the secret carries an enc:v1: prefix, while the plain MODE value stays readable.
  EXPECT_NE(atRest.find("\"DB_PWD\": \"enc:v1:"), std::string::npos) << atRest;
  EXPECT_NE(atRest.find("\"MODE\": \"slow\""), std::string::npos) << atRest;
  // A restart reads it back; the scheduled run gets it.
  EXPECT_EQ(fx.reopen()->Schedules()[0].env.at("DB_PWD"), kSecret);
  // Firing the schedule by hand starts a run with its stored env. The reversed value in that run's
  // log shows the kept secret reached the script.
  Json fired = call("POST", "/api/schedules/" + schedId + "/run", Json::object(), &st);
  ASSERT_EQ(st, 200) << last;
  test::waitRun(*runner, fired.value("id", ""));
  EXPECT_NE(fx.store().RunLog(fired.value("id", ""))->find(kReversed), std::string::npos);

  // Nowhere in the clear: answers, record files, the workspace package (also what a cloud
  // backup uploads).
  for (const std::string& target : std::vector<std::string>{"/api/runs", "/api/runs/" + id, "/api/schedules"}) {
    call("GET", target);
    EXPECT_EQ(last.find(kSecret), std::string::npos) << target << ": " << last;
    EXPECT_NE(last.find("******"), std::string::npos) << target;
  }
  // Reads the record files straight from disk, apart from the answers, so a leak that no endpoint
  // shows is still caught.
  for (const char* file : {"runs.json", "schedules.json", "catalog.json"})
    EXPECT_EQ(test::readText(fx.dataDir() / file).find(kSecret), std::string::npos) << file;
  auto pkg = test::httpRequest(served->port(), "GET", "/api/workspace/export", {}, "");
  ASSERT_TRUE(pkg.ok());
  ASSERT_EQ(pkg->status, 200);
  auto entries = test::unzipAll(pkg->body);
  ASSERT_TRUE(entries.count("schedules.json"));
  for (const auto& [name, bytes] : entries)
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << name;
  EXPECT_NE(entries["schedules.json"].find("******"), std::string::npos);
}

// A parameter record with no secret field loads with secret false and writes back byte for byte
// the same. Masking then leaves its value alone.
TEST(SecretParam, OldRecordsWithoutTheFlagLoadAndWriteUnchanged) {
  auto j = parseJson(R"({"name":"PWD","default":"","desc":"d"})");
  ASSERT_TRUE(j.ok());
  Param p;
  ASSERT_TRUE(fromJson(*j, p).ok());
  EXPECT_FALSE(p.secret);
  EXPECT_EQ(dumpJson(toJson(p)), dumpJson(*j));
  Script s;
  s.params = {p};
  EXPECT_EQ(maskSecretEnv(s, {{"PWD", "v"}}).at("PWD"), "v");
}

// Reads events until one names `list`; fails the test when none comes in time.
bool awaitList(SseClient& c, const std::string& list, std::string* seen) {
  // Waits for at most 50 events, up to 10 s each. A failed or ended stream returns false at once.
  // Each event's data is added to `seen` so a failure can print everything that came.
  for (int i = 0; i < 50; ++i) {
    auto ev = c.next(10s);
    if (!ev.ok() || !*ev) return false;
    *seen += (*ev)->data + "\n";
    auto j = parseJson((*ev)->data);
    if (j.ok() && j->value("list", "") == list) return true;
  }
  return false;
}

TEST_F(LiveRecords, EventsTellARunsStartAndEndAndAScheduleFiring) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The executor emits one line, then blocks until release is set or 30 s pass. This holds the run
  // in "running" while the start event is checked.
  local = [&](const ExecCall& c) {
    c.live.emit("working");
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return release; });
    return ExecResult::exited(0);
  };
  serve(fx.store());
  auto opened = SseClient::open(served->port(), "/api/events");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  SseClient& ev = **opened;
  EXPECT_EQ(ev.status(), 200);
  EXPECT_EQ(ev.header("Content-Type"), "text/event-stream");
  std::string seen;
  // The stream's first event names "hello". Waiting for it makes sure the follower is subscribed
  // before any change is made.
  ASSERT_TRUE(awaitList(ev, "hello", &seen)) << seen;

  // Start: the run list changed while the run is still going.
  Json run = call("POST", "/api/runs", Json{{"scriptId", "sec"}, {"target", "local"}});
  ASSERT_TRUE(awaitList(ev, "runs", &seen)) << seen;
  EXPECT_EQ(call("GET", "/api/runs/" + run.value("id", "")).value("status", ""), "running");
  // End.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  // Notifies after the lock is dropped, so the woken executor can take the mutex at once and end
  // the run, which sends the second runs event.
  cv.notify_all();
  ASSERT_TRUE(awaitList(ev, "runs", &seen)) << seen;
  test::waitRun(*runner, run.value("id", ""));
  EXPECT_EQ(call("GET", "/api/runs/" + run.value("id", "")).value("status", ""), "success");

  // A schedule fired by the tick: the schedule list changes; its run's end changes the run
  // list, and the next tick's follow-up the schedule list again.
  Time t0 = Time::now();
  Time now = t0;
  // The API reads the captured `now`, so the test decides when the schedule falls due.
  api->clock = [&] { return now; };
  int st = 0;
  Json sched = call("POST", "/api/schedules",
                    Json{{"scriptId", "sec"}, {"target", "local"}, {"mode", "interval"},
                         {"every", 1}, {"enabled", true}},
                    &st);
  ASSERT_EQ(st, 200);
  ASSERT_TRUE(awaitList(ev, "schedules", &seen)) << seen;
  // Moves the clock 120 s past t0. With every set to 1 the schedule is due, so the tick below
  // fires it and records lastRunId.
  now = Time::fromUnixNano(t0.unixNano() + 120LL * 1000 * 1000 * 1000);
  schedTick(*api);
  ASSERT_TRUE(awaitList(ev, "schedules", &seen)) << seen;
  std::string schedRun = fx.store().Schedules()[0].lastRunId;
  ASSERT_FALSE(schedRun.empty());
  test::waitRun(*runner, schedRun);
  ASSERT_TRUE(awaitList(ev, "runs", &seen)) << seen;
  // The second tick takes in the finished run's result and writes it to the schedule. That is the
  // third schedules event, and lastStatus then reads success.
  schedTick(*api);
  ASSERT_TRUE(awaitList(ev, "schedules", &seen)) << seen;
  Json listed = call("GET", "/api/schedules");
  EXPECT_EQ(listed[0].value("lastStatus", ""), "success") << last;

  // A client that goes away is noticed and released.
  EXPECT_EQ(api->events->followers(), 1u);
  ev.close();
  auto until = std::chrono::steady_clock::now() + 10s;
  // Polls every 10 ms for up to 10 s, because the server notices the closed connection only later,
  // on its own.
  while (api->events->followers() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(api->events->followers(), 0u);
}

}  // namespace
}  // namespace tess
