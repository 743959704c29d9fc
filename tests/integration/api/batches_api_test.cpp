// Batches, the runner's limits and the search in run logs over real HTTP: an in-process server
// on a loopback port with the API, a Runner and a store in a temporary data directory. Local
// runs are real processes; SSH runs go to a test executor that ends with the exit code its
// host stands for.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api/api.h"
#include "exec/local_exec.h"
#include "exec/runner.h"
#include "support/http_call.h"
#include "support/run_fixture.h"
#include "support/served_handler.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

// Each test calls serve() with the store it wants. The runner, API and served handler then all
// work on that store.
class BatchesApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script echoes its first argument, so a batch with args "x1" ends each Linux run with
    // "from-script x1".
    fx.addScript("lx", "linux/a.sh", "linux", "echo from-script \"$1\"\nexit 0\n");
    fx.addHost("h-ok", "ok1", "linux");
    fx.addHost("h-bad", "bad1", "linux");
    // This host's OS differs from the script's, so a batch refuses it before any run starts.
    fx.addHost("h-win", "win1", "windows");
  }
  // The server goes first so that no request reaches a destroyed API. The API, which holds a raw
  // pointer to the runner, goes before the runner. The stores in fx and old are destroyed after
  // all three.
  void TearDown() override {
    served.reset();
    api.reset();
    runner.reset();
  }

  void serve(Store& store) {
    Executors ex;
    // SSH runs never leave the process. h-bad prints "bad output" and exits 3; every other host
    // prints "good output" and exits 0.
    ex.ssh = [](const ExecCall& c) {
      c.live.emit(c.host.id == "h-bad" ? "bad output" : "good output");
      return ExecResult::exited(c.host.id == "h-bad" ? 3 : 0);
    };
    runner = std::make_unique<Runner>(store, RunnerOptions{{}, ex, "linux"});
    api = std::make_unique<API>(store);
    // This pointer does not own the runner; TearDown's order keeps the runner alive longer than
    // the API.
    api->runner = runner.get();
    served = std::make_unique<test::ServedHandler>(
        [router = api->Routes()](http::Request& req, http::Response& res) { router.serve(req, res); });
  }

  // A transport failure answers status 0 with an empty Json. A body that is not JSON comes back as
  // a Json string, so its text still shows in failure messages.
  std::pair<int, Json> call(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    auto r = test::httpRequest(served->port(), method, target, headers, body);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return {0, Json()};
    auto j = parseJson(r->body);
    return {r->status, j.ok() ? *j : Json(r->body)};
  }

  // Waits until every started run of the batch has ended; answers the batch's table.
  Json waitBatch(const std::string& id) {
    Json b;
    for (int i = 0; i < 600; ++i) {
      b = call("GET", "/api/batches/" + id).second;
      bool done = true;
      for (const auto& it : b["items"])
        if (it["status"] == "running" || it["status"] == "queued") done = false;
      if (done) return b;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "batch " << id << " did not end: " << dumpJson(b);
    return b;
  }

  // The counts of a batch answer as a map, whatever the order of its keys.
  static std::map<std::string, int> counts(const Json& j) {
    std::map<std::string, int> out;
    for (const auto& [k, v] : j["counts"].items()) out[k] = v.get<int>();
    return out;
  }
  using Counts = std::map<std::string, int>;

  test::RunFixture fx;
  // A store reopened over the same folder is kept here, so that a runner serving it never outlives
  // it.
  std::unique_ptr<Store> old;  // a second store over the same folder, when a test opens one
  std::unique_ptr<Runner> runner;
  std::unique_ptr<API> api;
  std::unique_ptr<test::ServedHandler> served;
};

// There are four targets in one request: local, two SSH hosts and a Windows host that the Linux
// script refuses.
TEST_F(BatchesApi, ABatchIsOneRecordWithAPerTargetTable) {
  serve(fx.store());
  auto [status, b] = call("POST", "/api/batches",
                          R"({"scriptId":"lx","targets":["local","h-ok","h-bad","h-win"],"args":"x1"})");
  ASSERT_EQ(status, 200) << dumpJson(b);
  std::string id = b.value("id", "");
  EXPECT_EQ(id.rfind("batch-", 0), 0u) << id;
  EXPECT_EQ(b["scriptId"], "lx");
  EXPECT_EQ(b["targets"], Json::parse(R"(["local","h-ok","h-bad","h-win"])"));
  ASSERT_EQ(b["runIds"].size(), 4u);
  // The refused target keeps its place in the table, with an empty run id and its reason at the
  // same index in errors.
  EXPECT_EQ(b["runIds"][3], "") << "the Windows host refuses a Linux script";
  EXPECT_EQ(b["errors"][3], "脚本目标系统为 linux, 主机 win1 为 windows");
  EXPECT_FALSE(b.value("createdAt", "").empty());

  Json t = waitBatch(id);
  ASSERT_EQ(t["items"].size(), 4u);
  struct Want {
    const char* name;
    const char* status;
    int exitCode;
    const char* lastLine;
  } want[] = {{"本机 (linux)", "success", 0, "from-script x1"},
              {"ok1", "success", 0, "good output"},
              {"bad1", "failed", 3, "bad output"},
              {"win1", "failed", -1, nullptr}};
  for (size_t i = 0; i < 4; ++i) {
    const Json& it = t["items"][i];
    SCOPED_TRACE(dumpJson(it));
    EXPECT_EQ(it["targetName"], want[i].name);
    EXPECT_EQ(it["status"], want[i].status);
    EXPECT_EQ(it["exitCode"], want[i].exitCode);
    if (want[i].lastLine) {
      EXPECT_EQ(it["lastLine"], want[i].lastLine);
      // An end time starting with "0001" is the zero time, meaning the run was never marked as
      // ended.
      EXPECT_FALSE(it.value("endedAt", "").starts_with("0001"));
    } else {
      EXPECT_EQ(it["error"], "脚本目标系统为 linux, 主机 win1 为 windows");
    }
  }
  // local and ok1 succeed. bad1 fails with exit code 3 and win1 fails by refusal, which gives 2
  // and 2.
  EXPECT_EQ(counts(t), (Counts{{"failed", 2}, {"success", 2}}));
  // Every run of the batch names it as its group.
  for (const auto& r : fx.store().Runs()) {
    EXPECT_EQ(r.group, id);
    EXPECT_EQ(r.origin, "batch");
  }

  auto [ls, list] = call("GET", "/api/batches");
  ASSERT_EQ(ls, 200);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(counts(list[0]), counts(t));

  // Starting the failed targets again is a new batch over those only; the first stays.
  auto [rs, again] = call("POST", "/api/batches", R"({"scriptId":"lx","targets":["h-bad","h-win"]})");
  ASSERT_EQ(rs, 200);
  Json t2 = waitBatch(again.value("id", ""));
  EXPECT_EQ(counts(t2), (Counts{{"failed", 2}}));
  EXPECT_EQ(call("GET", "/api/batches").second.size(), 2u);

  // The batch keeps the ends of its runs: a restart (and a history that dropped the runs)
  // still tells them.
  auto reopened = fx.reopen();
  auto kept = reopened->Batch(id);
  ASSERT_TRUE(kept.has_value());
  // The stored ends keep the target order of the request, so index 2 is bad1 with its exit code 3.
  ASSERT_EQ(kept->ends.size(), 4u);
  EXPECT_EQ(kept->ends[2].status, "failed");
  EXPECT_EQ(kept->ends[2].exitCode, 3);
}

TEST_F(BatchesApi, ExportImportClearAndResetCarryTheBatches) {
  serve(fx.store());
  // No args are sent, so $1 is empty and each local run prints "from-script " with a trailing
  // space.
  auto [status, b] = call("POST", "/api/batches", R"({"scriptId":"lx","targets":["local","h-ok"]})");
  ASSERT_EQ(status, 200);
  const std::string id = b.value("id", "");
  waitBatch(id);
  // The export is taken after the batch ended, so the package holds the batch, its runs and their
  // logs.
  auto zip = test::httpRequest(served->port(), "GET", "/api/workspace/export", {}, "");
  ASSERT_TRUE(zip.ok());
  ASSERT_EQ(zip->status, 200);

  EXPECT_EQ(call("POST", "/api/workspace/clear").first, 200);
  EXPECT_EQ(call("GET", "/api/batches").second, Json::array());
  // A reopened store reads the folder afresh, so this checks the files and not just the served
  // store's memory.
  EXPECT_FALSE(fx.reopen()->Batch(id).has_value()) << "cleared on disk too";

  auto imported = test::httpRequest(served->port(), "POST", "/api/workspace/import",
                                    {{"Content-Type", "application/zip"}}, zip->body);
  ASSERT_TRUE(imported.ok());
  ASSERT_EQ(imported->status, 200) << imported->body;
  Json t = call("GET", "/api/batches/" + id).second;
  EXPECT_EQ(counts(t), (Counts{{"success", 2}}));
  // The table's last line is read from a log restored by the import.
  EXPECT_EQ(t["items"][0]["lastLine"], "from-script ") << "the logs came with the package";
  EXPECT_TRUE(fx.reopen()->Batch(id).has_value());

  // After a reset, as after a clear, the batch list is an empty array.
  EXPECT_EQ(call("POST", "/api/workspace/reset").first, 200);
  EXPECT_EQ(call("GET", "/api/batches").second, Json::array());
}

// Each request is refused with 400 and its own message. None of them may leave a batch or a run
// behind.
TEST_F(BatchesApi, BadBatchRequestsAreRefusedWithoutRecords) {
  serve(fx.store());
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"scriptId":"lx","targets":[]})", "请至少选择一个执行目标"},
      {R"({"scriptId":"lx"})", "请至少选择一个执行目标"},
      {R"({"scriptId":"lx","targets":["local","local"]})", "执行目标重复：local"},
      {R"({"scriptId":"lx","targets":[""]})", "执行目标不能为空"},
      {R"({"scriptId":"nope","targets":["local"]})", "脚本不存在"},
      {R"({"scriptId":"lx","targets":"local"})", "请求格式错误"},
  };
  for (const auto& c : cases) {
    auto [status, j] = call("POST", "/api/batches", c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(j.value("error", ""), c.error) << c.body;
  }
  EXPECT_TRUE(fx.store().Batches().empty());
  EXPECT_TRUE(fx.store().Runs().empty());
  // Nothing was stored, so even a plausible id is unknown.
  EXPECT_EQ(call("GET", "/api/batches/batch-1").first, 404);
}

TEST_F(BatchesApi, RunLimitsAreReadCheckedSavedAndKeptOverARestart) {
  serve(fx.store());
  // With nothing saved, the defaults are 32 runs in all and 4 per host, with an empty queue.
  auto [s0, d] = call("GET", "/api/settings/runs");
  ASSERT_EQ(s0, 200);
  EXPECT_EQ(d["maxRuns"], 32);
  EXPECT_EQ(d["maxRunsPerHost"], 4);
  EXPECT_EQ(d["queued"], 0);
  struct Case {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"maxRuns":0})", "同时执行数需在 1~512 之间"},
      {R"({"maxRuns":513})", "同时执行数需在 1~512 之间"},
      {R"({"maxRunsPerHost":0})", "单主机同时执行数需在 1~512 之间"},
      {R"({"maxRuns":"8"})", "请求格式错误"},
  };
  for (const auto& c : bad) {
    auto [status, j] = call("POST", "/api/settings/runs", c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(j.value("error", ""), c.error) << c.body;
  }
  auto [s1, set] = call("POST", "/api/settings/runs", R"({"maxRuns":7,"maxRunsPerHost":2})");
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(set["maxRuns"], 7);
  EXPECT_EQ(set["maxRunsPerHost"], 2);
  // The saved limit reaches the running Runner at once, not just the config file.
  EXPECT_EQ(runner->Limits().maxRuns, 7);
  // An absent key keeps its value.
  auto [s2, half] = call("POST", "/api/settings/runs", R"({"maxRuns":9})");
  ASSERT_EQ(s2, 200);
  EXPECT_EQ(half["maxRunsPerHost"], 2);
  // A reopened store's config keeps both the key just sent and the one left out.
  RunLimits kept = runLimitsOf(fx.reopen()->Config());
  EXPECT_EQ(kept.maxRuns, 9);
  EXPECT_EQ(kept.perHost, 2);
}

TEST_F(BatchesApi, SearchFindsTextInEveryLogNewestFirstUpToItsCap) {
  fx.addScript("many", "linux/many.sh", "linux",
               "for i in $(seq 1 250); do echo \"row $i NEEDLE here\"; done\n");
  fx.addScript("one", "linux/one.sh", "linux", "echo start\necho \"one Needle here\"\n");
  // The C++ text \\377 reaches printf as \377, the byte 0xFF. That is not UTF-8 and must come back
  // from the search as U+FFFD.
  fx.addScript("odd", "linux/odd.sh", "linux", "printf 'bad \\377 byte needle\\n'\necho plain\n");
  serve(fx.store());
  std::vector<std::string> ids;
  for (const char* s : {"one", "odd"}) {
    // Runs are started one after another and each awaited, so ids[1] is the newer run.
    auto r = runner->Start(test::runRequest(s, "local"));
    ASSERT_TRUE(r.ok());
    test::waitRun(*runner, r->id);
    ids.push_back(r->id);
  }
  {
    // The query matches "Needle" and "needle" alike, so the search ignores case.
    auto [status, j] = call("GET", "/api/runs/search?q=NeEdLe");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(j["matches"].size(), 2u) << dumpJson(j);
    EXPECT_FALSE(j["truncated"].get<bool>());
    // The newest run first; the line number counts in the log.
    EXPECT_EQ(j["matches"][0]["runId"], ids[1]);
    EXPECT_EQ(j["matches"][0]["line"], 2);
    EXPECT_EQ(j["matches"][0]["text"], "bad \xEF\xBF\xBD byte needle");
    EXPECT_EQ(j["matches"][1]["runId"], ids[0]);
    EXPECT_EQ(j["matches"][1]["line"], 3);
    EXPECT_EQ(j["matches"][1]["text"], "one Needle here");
    EXPECT_EQ(j["matches"][1]["scriptName"], "Script one");
  }
  // many prints 250 matching rows, more than the search returns.
  auto many = runner->Start(test::runRequest("many"));
  ASSERT_TRUE(many.ok());
  test::waitRun(*runner, many->id);
  auto [status, j] = call("GET", "/api/runs/search?q=needle");
  ASSERT_EQ(status, 200);
  // The 250 matches are cut to 200 and the answer says it was truncated. Newest first means every
  // one of them comes from many.
  EXPECT_EQ(j["matches"].size(), 200u);
  EXPECT_TRUE(j["truncated"].get<bool>());
  EXPECT_EQ(j["matches"][0]["runId"], many->id);
  EXPECT_EQ(j["matches"][199]["line"], 201);  // after the executor's first line
  EXPECT_EQ(j["matches"][199]["text"], "row 200 NEEDLE here");

  EXPECT_EQ(call("GET", "/api/runs/search?q=").first, 400);
  EXPECT_EQ(call("GET", "/api/runs/search?q=nothing-like-this").second["matches"].size(), 0u);
}

// Two identical runs are made. The log of the second is then replaced by a link to a file that
// also contains the word.
TEST_F(BatchesApi, SearchDoesNotFollowALinkInPlaceOfALog) {
  fx.addScript("one", "linux/one.sh", "linux", "echo visible needle\n");
  serve(fx.store());
  auto a = runner->Start(test::runRequest("one")), b = runner->Start(test::runRequest("one"));
  ASSERT_TRUE(a.ok() && b.ok());
  test::waitRun(*runner, a->id);
  test::waitRun(*runner, b->id);
  std::ofstream(fx.dataDir() / "secret.txt") << "secret needle\n";
  const auto log = fx.dataDir() / "runs" / (b->id + ".log");
  std::filesystem::remove(log);
  std::filesystem::create_symlink(fx.dataDir() / "secret.txt", log);
  // Only a's real log matches. The linked file's text must not appear under b's id.
  Json j = call("GET", "/api/runs/search?q=needle").second;
  ASSERT_EQ(j["matches"].size(), 1u) << dumpJson(j);
  EXPECT_EQ(j["matches"][0]["runId"], a->id);
  EXPECT_EQ(j["matches"][0]["text"], "visible needle");
}

// A folder written as an older version left it is made here, and the store is opened over it
// before serving.
TEST_F(BatchesApi, ADataFolderFromBeforeBatchesLoadsAndWorks) {
  // The files of an older version: no batches.json, no limits in config.json, runs without
  // time limits.
  std::ofstream(fx.dataDir() / "config.json") << R"({"updateSource":"","cloud":{"enabled":false,"url":"","user":"","dir":"","keep":0,"lastAt":"0001-01-01T00:00:00Z"}})";
  // The one run has no timeout field. It must come back without timeoutSec rather than with a
  // default.
  std::ofstream(fx.dataDir() / "runs.json")
      << R"J([{"id":"run-1","scriptId":"lx","scriptName":"lx","target":"本机 (linux)","targetOS":"linux","args":"","status":"success","exitCode":0,"startedAt":"2024-01-01T00:00:00Z","endedAt":"2024-01-01T00:00:01Z"}])J";
  std::ofstream(fx.dataDir() / "runs" / "run-1.log") << "old needle line\n";
  // The store must be reopened after the files are written, since fx's store had already loaded
  // the folder.
  old = fx.reopen();
  serve(*old);
  EXPECT_EQ(call("GET", "/api/batches").second, Json::array());
  EXPECT_EQ(call("GET", "/api/settings/runs").second["maxRuns"], 32);
  auto [s, runs] = call("GET", "/api/runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].contains("timeoutSec"));
  EXPECT_EQ(call("GET", "/api/runs/search?q=needle").second["matches"][0]["runId"], "run-1");
  auto [bs, b] = call("POST", "/api/batches", R"({"scriptId":"lx","targets":["local"]})");
  ASSERT_EQ(bs, 200);
  // A new batch works on the old folder, with no batches file to start from.
  EXPECT_EQ(counts(waitBatch(b.value("id", ""))), (Counts{{"success", 1}}));
}

}  // namespace
}  // namespace tess
