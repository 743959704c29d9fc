// The run endpoints and the live event stream over real HTTP: an in-process server on a
// loopback port with the API, a Runner and a store in a temporary data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "api/api.h"
#include "core/stop_wait.h"
#include "exec/local_exec.h"
#include "exec/runner.h"
#include "support/http_call.h"
#include "support/run_fixture.h"
#include "support/served_handler.h"
#include "support/sse_client.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::SseClient;
using test::SseEvent;

class RunsApi : public ::testing::Test {
 protected:
  void SetUp() override { fx.addScript("lx", "linux/a.sh", "linux", "echo from-script\nexit 0\n"); }
  void TearDown() override {
    served.reset();  // no request may still run when the runner goes
    api.reset();
    runner.reset();
  }

  // Serves the API over `store`; local runs go to `local` when set, else to real processes.
  void serve(Store& store) {
    Executors ex;
    ex.local = [this](const ExecCall& c) { return local ? local(c) : execLocal(c); };
    // A clock that stands still: every end line reads "耗时=0s" however busy the machine is.
    runner = std::make_unique<Runner>(store, RunnerOptions{[t0 = Time::now()] { return t0; }, ex, ""});
    api = std::make_unique<API>(store);
    api->runner = runner.get();
    served = std::make_unique<test::ServedHandler>(
        [this, router = api->Routes()](http::Request& req, http::Response& res) {
          router.serve(req, res);
          if (req.path().size() > 7 && req.path().ends_with("/stream")) {
            std::lock_guard lock(mu);
            ++streamsEnded;
            cv.notify_all();
          }
        });
  }

  test::HttpReply call(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    std::map<std::string, std::string> headers;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    auto r = test::httpRequest(served->port(), method, target, headers, body);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? *r : test::HttpReply{};
  }

  Json callJson(const std::string& method, const std::string& target,
                const std::string& body = "") {
    auto r = call(method, target, body);
    auto j = parseJson(r.body);
    EXPECT_TRUE(j.ok()) << r.body;
    return j.ok() ? *j : Json();
  }

  std::string startRun(const std::string& scriptId) {
    Json run =
        callJson("POST", "/api/runs", R"({"scriptId":")" + scriptId + R"(","target":"local"})");
    EXPECT_EQ(run.value("status", ""), "running");
    EXPECT_EQ(run.value("exitCode", 0), -1);
    return run.value("id", "");
  }

  std::unique_ptr<SseClient> open(const std::string& target) {
    auto c = SseClient::open(served->port(), target);
    EXPECT_TRUE(c.ok()) << c.error().message;
    return c.ok() ? std::move(*c) : nullptr;
  }

  static std::vector<std::string> data(const std::vector<SseEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e.event.empty() ? e.data : "<" + e.event + "> " + e.data);
    return out;
  }

  test::RunFixture fx;
  std::function<ExecResult(const ExecCall&)> local;
  std::unique_ptr<Runner> runner;
  std::unique_ptr<API> api;
  std::unique_ptr<test::ServedHandler> served;
  std::mutex mu;
  std::condition_variable cv;
  int streamsEnded = 0;
};

TEST_F(RunsApi, LiveStreamSendsEachLineAsItComesThenTheEnd) {
  OneShot first, second;
  local = [&](const ExecCall& c) {
    c.live.emit("hello");
    first.wait();
    c.live.emit("50%\r100%\r");
    second.wait();
    c.live.emit("after");
    return ExecResult::fail(Error("copy failed:\nline two\r\nline three"));
  };
  serve(fx.store());
  std::string id = startRun("lx");
  auto s = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->header("Cache-Control"), "no-cache");
  EXPECT_EQ(s->header("X-Accel-Buffering"), "no");

  auto ev = s->next();
  ASSERT_TRUE(ev.ok() && *ev) << (ev.ok() ? "ended" : ev.error().message);
  EXPECT_EQ((*ev)->data, "hello");
  // Each line arrives while the run is still going: nothing waits for more output.
  first.fire();
  ev = s->next();
  ASSERT_TRUE(ev.ok() && *ev) << (ev.ok() ? "ended" : ev.error().message);
  EXPECT_EQ((*ev)->event, "");
  EXPECT_EQ((*ev)->data, "50%100%");
  second.fire();

  auto rest = s->rest();
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  EXPECT_EQ(data(*rest),
            (std::vector<std::string>{"after", "[执行错误] copy failed:", "line two", "line three",
                                      "[结束] 退出码=-1 状态=failed 耗时=0s",
                                      R"(<end> {"status":"failed","exitCode":-1})"}));
}

TEST_F(RunsApi, FinishedRunReplaysItsLinesThenEnds) {
  serve(fx.store());
  std::string id = startRun("lx");
  test::waitRun(*runner, id);
  for (int i = 0; i < 2; ++i) {  // a reconnecting client gets the same replay
    auto s = open("/api/runs/" + id + "/stream");
    ASSERT_TRUE(s);
    auto all = s->rest();
    ASSERT_TRUE(all.ok()) << all.error().message;
    EXPECT_EQ(data(*all), (std::vector<std::string>{"[本机执行] linux/a.sh ", "from-script",
                                                    "[结束] 退出码=0 状态=success 耗时=0s",
                                                    R"(<end> {"status":"success","exitCode":0})"}));
  }
}

// The stream is UTF-8 text: process output that is not valid UTF-8 reaches it with U+FFFD in
// place of each bad byte and without NUL, live and in the replay, while the log file keeps the
// bytes as the process wrote them.
TEST_F(RunsApi, StreamCarriesOnlyValidUtf8WithoutNul) {
  struct Case {
    std::string raw, streamed;
  };
  const std::string bad = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {std::string("\xff\xfe\x00"
                   "ABC\x80",
                   7),
       bad + bad + "ABC" + bad},
      {"中文 ok", "中文 ok"},
      {"\xc0\xaf overlong", bad + bad + " overlong"},
      {"\xed\xa0\x80 surrogate", bad + bad + bad + " surrogate"},
      {"cut \xe4\xb8", "cut " + bad + bad},
      {std::string("a\x00\x00z\xf4\x90\x80\x80", 8), "az" + bad + bad + bad + bad},
  };
  OneShot go;
  local = [&](const ExecCall& c) {
    for (const Case& k : cases) c.live.emit(k.raw);
    go.wait();
    return ExecResult::exited(0);
  };
  serve(fx.store());
  std::string id = startRun("lx");
  std::vector<std::string> want;
  for (const Case& k : cases) want.push_back(k.streamed);

  auto live = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(live);
  for (const std::string& w : want) {
    auto ev = live->next();
    ASSERT_TRUE(ev.ok() && *ev) << (ev.ok() ? "ended" : ev.error().message);
    EXPECT_EQ((*ev)->data, w);
  }
  go.fire();
  test::waitRun(*runner, id);

  auto replay = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(replay);
  auto all = replay->rest();
  ASSERT_TRUE(all.ok()) << all.error().message;
  ASSERT_GE(all->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*all)[i].data, want[i]) << i;

  std::ifstream in(fx.dataDir() / "runs" / (id + ".log"), std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const Case& k : cases) EXPECT_NE(log.find(k.raw + "\n"), std::string::npos) << k.streamed;
}

TEST_F(RunsApi, AFinishedRunReplaysFromItsLogFileTheEventsItSentLive) {
  local = [&](const ExecCall& c) {
    c.live.emit("hello");
    c.live.emit("50%\r100%\r");
    c.live.emit("first\nsecond");
    return ExecResult::fail(Error("copy failed:\nline two\r\nline three"));
  };
  serve(fx.store());
  std::string id = startRun("lx");
  auto live = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(live);
  auto liveEvents = live->rest();
  ASSERT_TRUE(liveEvents.ok()) << liveEvents.error().message;
  std::vector<std::string> want{"hello",
                                "50%100%",
                                "first",
                                "second",
                                "[执行错误] copy failed:",
                                "line two",
                                "line three",
                                "[结束] 退出码=-1 状态=failed 耗时=0s",
                                R"(<end> {"status":"failed","exitCode":-1})"};
  ASSERT_EQ(data(*liveEvents), want);
  auto replay = [&] {
    auto s = open("/api/runs/" + id + "/stream");
    EXPECT_TRUE(s);
    if (!s) return std::vector<std::string>{};
    EXPECT_EQ(s->header("X-Accel-Buffering"), "no");
    auto all = s->rest();
    EXPECT_TRUE(all.ok()) << all.error().message;
    return all.ok() ? data(*all) : std::vector<std::string>{};
  };
  EXPECT_EQ(replay(), want);

  // The finished run holds its lines no longer: they come from the log file. Once the record
  // leaves the history (which deletes the log) only the end event is left ...
  std::filesystem::path logFile = fx.dataDir() / "runs" / (id + ".log");
  std::string logText = *fx.store().RunLog(id);
  for (size_t i = 0; i < kMaxRuns; ++i) {
    auto r = std::make_shared<tess::Run>();
    r->id = "run-old-" + std::to_string(i);
    r->status = "success";
    fx.store().AddRun(r);
  }
  ASSERT_FALSE(fx.store().Run(id));
  ASSERT_FALSE(std::filesystem::exists(logFile));
  EXPECT_EQ(replay(), std::vector<std::string>{want.back()});
  // ... and while a log file is there, its lines come back with the same end event.
  test::writeText(logFile, logText);
  EXPECT_EQ(replay(), want);
}

TEST_F(RunsApi, RunsFromBeforeTheLastStartReplayTheirLogFile) {
  // A run that was still going when the program stopped, and a log whose record was dropped.
  {
    auto r = std::make_shared<tess::Run>();
    r->id = "run-100";
    r->scriptId = "lx";
    r->status = "running";
    r->exitCode = -1;
    fx.store().AddRun(r);
  }
  test::writeText(fx.dataDir() / "runs" / "run-100.log", "one\r\ntwo\nthree\r\n");
  test::writeText(fx.dataDir() / "runs" / "run-99.log", "orphan\n");
  auto restarted = fx.reopen();
  serve(*restarted);

  auto s = open("/api/runs/run-100/stream");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s->header("Cache-Control"), "no-cache");
  EXPECT_EQ(s->header("X-Accel-Buffering"), "");
  auto all = s->rest();
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(data(*all), (std::vector<std::string>{"one", "two", "three", "",
                                                  R"(<end> {"status":"failed","exitCode":-1})"}));

  auto orphan = open("/api/runs/run-99/stream");
  ASSERT_TRUE(orphan);
  auto lines = orphan->rest();
  ASSERT_TRUE(lines.ok()) << lines.error().message;
  EXPECT_EQ(data(*lines), (std::vector<std::string>{"orphan", ""}));

  auto missing = call("GET", "/api/runs/run-0/stream");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(missing.body, "{\"error\":\"执行记录不存在\"}\n");
  EXPECT_EQ(call("GET", "/api/runs/..%2Fcatalog/stream").status, 404);
}

TEST_F(RunsApi, ClientDepartureEndsTheStreamAndCancelEndsTheRun) {
  local = [&](const ExecCall& c) {
    c.live.emit("waiting");
    (void)waitForStop(c.cancel, 60s);
    return ExecResult::exited(-1);
  };
  serve(fx.store());
  std::string id = startRun("lx");
  auto s = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(s);
  auto ev = s->next();
  ASSERT_TRUE(ev.ok() && *ev);
  s->close();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return streamsEnded == 1; }));
  }
  EXPECT_FALSE(runner->Live(id)->finished());

  // A second follower sees the cancellation's end.
  auto again = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(again);
  ev = again->next();
  ASSERT_TRUE(ev.ok() && *ev);
  EXPECT_EQ((*ev)->data, "waiting");
  EXPECT_EQ(call("POST", "/api/runs/" + id + "/cancel").body, "{\"ok\":\"1\"}\n");
  auto rest = again->rest();
  ASSERT_TRUE(rest.ok()) << rest.error().message;
  ASSERT_FALSE(rest->empty());
  EXPECT_EQ(data(*rest).back(), R"(<end> {"status":"canceled","exitCode":-1})");
  // Cancelling the finished run still answers ok; an unknown id does not.
  EXPECT_EQ(call("POST", "/api/runs/" + id + "/cancel").body, "{\"ok\":\"1\"}\n");
  auto unknown = call("POST", "/api/runs/run-1/cancel");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"执行不存在\"}\n");
}

// Splits log text into its lines, as the stream sends them.
std::vector<std::string> logPieces(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(log.substr(start, nl - start));
  return out;
}

// What a follower that took the first event gets after it, for a run that succeeded: the
// log's lines as the stream sends them (carriage returns left out), then the end event.
std::vector<std::string> eventsAfterFirst(const std::string& log) {
  std::vector<std::string> want;
  for (auto line : logPieces(log)) {
    std::erase(line, '\r');
    want.push_back(line);
  }
  want.erase(want.begin());
  want.push_back(R"(<end> {"status":"success","exitCode":0})");
  return want;
}

TEST_F(RunsApi, AFollowerThatKeepsReadingGetsEveryLineOfAFloodingProcess) {
  // A real process printing as fast as it can, and a client reading as fast as loopback
  // allows: no line may be missing, whatever the two speeds.
  fx.addScript("flood", "linux/flood.sh", "linux",
               "awk 'BEGIN { for (i = 0; i < 300000; i++) printf \"%099d\\n\", i }'\n");
  serve(fx.store());
  std::string id = startRun("flood");
  auto s = open("/api/runs/" + id + "/stream");
  ASSERT_TRUE(s);
  auto all = s->rest(120s);
  ASSERT_TRUE(all.ok()) << all.error().message;
  std::vector<std::string> want = logPieces(*fx.store().RunLog(id));
  ASSERT_EQ(want.size(), 300'002u);  // the start line, the lines, the end line
  want.push_back(R"(<end> {"status":"success","exitCode":0})");
  std::vector<std::string> got = data(*all);
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(RunsApi, FollowersJoiningARunningRunGetItsSharedReplayAndTheRestLikeTheLog) {
  OneShot joined;
  local = [&](const ExecCall& c) {
    for (int i = 0; i < 20'000; ++i) c.live.emit("before " + std::to_string(i) + "\tä\r");
    joined.wait();
    LiveRun::Batch batch(c.live);
    for (int i = 0; i < 20'000; ++i) batch.emit("after " + std::to_string(i));
    return ExecResult::exited(0);
  };
  serve(fx.store());
  std::string id = startRun("lx");
  std::vector<std::unique_ptr<SseClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(open("/api/runs/" + id + "/stream"));
    ASSERT_TRUE(streams.back());
    // The first event proves the stream subscribed before the run goes on.
    auto first = streams.back()->next();
    ASSERT_TRUE(first.ok() && *first);
    EXPECT_EQ((*first)->data, "before 0\tä");
  }
  joined.fire();
  std::vector<std::string> want;
  for (auto& s : streams) {
    auto rest = s->rest(60s);
    ASSERT_TRUE(rest.ok()) << rest.error().message;
    if (want.empty()) {
      want = eventsAfterFirst(*fx.store().RunLog(id));
      ASSERT_EQ(want.size(), 40'001u);
    }
    EXPECT_TRUE(data(*rest) == want);
  }
}

// Once a run has many followers, a new one whose client takes gzip gets one gzip stream: the
// shared blocks compressed once for all such followers, its own parts stored, the check at the
// end. The client inflates it with zlib, which checks the length and the CRC.
TEST_F(RunsApi, ManyFollowersWhoseClientsTakeGzipGetTheSameEventsCompressed) {
  OneShot joined;
  const std::string longLine(70'000, 'x');  // more than one stored block
  local = [&](const ExecCall& c) {
    for (int i = 0; i < 20'000; ++i) c.live.emit("before " + std::to_string(i) + "\tä\r");
    joined.wait();
    {
      LiveRun::Batch batch(c.live);
      for (int i = 0; i < 20'000; ++i) batch.emit("after " + std::to_string(i));
    }
    c.live.emit(longLine);
    c.live.emit("bad \xff utf-8");
    return ExecResult::exited(0);
  };
  serve(fx.store());
  std::string id = startRun("lx");
  const std::string target = "/api/runs/" + id + "/stream";
  struct Follower {
    std::unique_ptr<SseClient> client;
    bool gzip;  // whether its answer must come compressed
  };
  std::vector<Follower> followers;
  auto join = [&](const std::string& acceptEncoding, bool gzip) {
    auto c = SseClient::open(served->port(), target, 10s, 0, acceptEncoding);
    ASSERT_TRUE(c.ok()) << c.error().message;
    // The first event proves the stream subscribed before the next one joins.
    auto first = (*c)->next();
    ASSERT_TRUE(first.ok() && *first) << acceptEncoding;
    EXPECT_EQ((*first)->data, "before 0\tä");
    EXPECT_EQ((*c)->gzip(), gzip) << "follower " << followers.size() << ": " << acceptEncoding;
    EXPECT_EQ((*c)->header("Content-Encoding"), gzip ? "gzip" : "");
    EXPECT_EQ((*c)->header("Vary"), "Accept-Encoding");
    followers.push_back({std::move(*c), gzip});
  };
  // Too few followers yet: the first clients get plain streams, gzip or not.
  join("gzip, deflate, br", false);
  for (int i = 1; i < kGzipFromFollowers; ++i) join("", false);
  // From here on a client that takes gzip gets it; the others do not.
  join("gzip, deflate, br", true);
  join("GZIP", true);
  join("gzip;q=0, br", false);
  join("br", false);
  join("*;q=0.5", true);
  joined.fire();

  std::vector<std::string> want;
  for (auto& f : followers) {
    auto rest = f.client->rest(60s);
    ASSERT_TRUE(rest.ok()) << rest.error().message;
    if (want.empty()) {
      // The run has ended: the log is whole.
      want = eventsAfterFirst(*fx.store().RunLog(id));
      auto bad = std::find(want.begin(), want.end(), "bad \xff utf-8");
      ASSERT_NE(bad, want.end());
      *bad = "bad \xEF\xBF\xBD utf-8";
      ASSERT_EQ(want.size(), 40'003u);
    }
    EXPECT_TRUE(data(*rest) == want) << (f.gzip ? "gzip" : "plain");
  }
}

TEST_F(RunsApi, AStalledFollowerGetsOneLineForTheLinesItMissed) {
  // Far more output than the run keeps in memory and the sockets hold, while the client reads
  // nothing; then the stream finds that its last write took longer than a stall.
  constexpr int kLines = 400'000;  // of 100 bytes: 40 MB
  OneShot go, emitted, end;
  local = [&](const ExecCall& c) {
    go.wait();
    for (int b = 0; b < kLines / 1000; ++b) {
      LiveRun::Batch batch(c.live);
      char line[100];
      for (int i = 0; i < 1000; ++i) {
        std::snprintf(line, sizeof line, "%099d", b * 1000 + i);
        batch.emit(std::string_view(line, 99));
      }
    }
    emitted.fire();
    end.wait();
    return ExecResult::exited(0);
  };
  serve(fx.store());
  std::string id = startRun("lx");
  // The stream's clock: still until `stalled`, then ten seconds on at every reading.
  std::atomic<bool> stalled{false};
  std::atomic<int64_t> ticks{0};
  FollowOptions opts;
  opts.clock = [&] {
    if (stalled) ticks += 10;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks.load()));
  };
  runner->Live(id)->setFollowOptions(opts);
  auto s = SseClient::open(served->port(), "/api/runs/" + id + "/stream", 10s, 64 * 1024);
  ASSERT_TRUE(s.ok()) << s.error().message;
  go.fire();
  ASSERT_TRUE(emitted.waitUntil(std::chrono::steady_clock::now() + 60s));
  stalled = true;
  end.fire();
  auto all = (*s)->rest(120s);
  ASSERT_TRUE(all.ok()) << all.error().message;
  std::vector<std::string> got = data(*all);
  std::vector<std::string> log = logPieces(*fx.store().RunLog(id));
  ASSERT_EQ(log.size(), kLines + 1u);  // and the end line

  auto gap = std::find_if(got.begin(), got.end(),
                          [](const std::string& e) { return e.rfind("[已省略 ", 0) == 0; });
  ASSERT_NE(gap, got.end());
  size_t before = static_cast<size_t>(gap - got.begin());
  size_t after = got.size() - before - 2;  // neither the gap line nor the end event
  unsigned long skipped = std::stoul(gap->substr(std::string("[已省略 ").size()));
  EXPECT_EQ(*gap, "[已省略 " + std::to_string(skipped) + " 行，完整内容见日志]");
  EXPECT_EQ(before + skipped + after, log.size());
  EXPECT_LT(before, log.size() / 2);  // it did stall
  EXPECT_TRUE(std::equal(got.begin(), gap, log.begin()));
  EXPECT_TRUE(std::equal(gap + 1, got.end() - 1, log.end() - static_cast<ptrdiff_t>(after)));
  EXPECT_EQ(got.back(), R"(<end> {"status":"success","exitCode":0})");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& e) { return e.rfind("[已省略 ", 0) == 0; }),
            1);
}

TEST_F(RunsApi, StartListGetAndLog) {
  serve(fx.store());
  auto bad = call("POST", "/api/runs", "{\"scriptId\":");
  EXPECT_EQ(bad.status, 400);
  auto noScript = call("POST", "/api/runs", R"({"scriptId":"nope","target":"local"})");
  EXPECT_EQ(noScript.status, 400);
  EXPECT_EQ(noScript.body, "{\"error\":\"脚本不存在\"}\n");

  Json empty = callJson("GET", "/api/runs");
  EXPECT_TRUE(empty.is_array() && empty.empty()) << empty.dump();

  std::string a = startRun("lx");
  test::waitRun(*runner, a);
  std::string b = startRun("lx");
  test::waitRun(*runner, b);
  Json list = callJson("GET", "/api/runs");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], b);  // newest first
  EXPECT_EQ(list[1]["id"], a);
  EXPECT_EQ(list[0]["target"], "本机 (linux)");

  Json one = callJson("GET", "/api/runs/" + a);
  EXPECT_EQ(one["status"], "success");
  EXPECT_EQ(one["exitCode"], 0);
  auto gone = call("GET", "/api/runs/run-1");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"执行记录不存在\"}\n");

  auto log = call("GET", "/api/runs/" + a + "/log");
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body,
            "[本机执行] linux/a.sh \nfrom-script\n[结束] 退出码=0 状态=success 耗时=0s\n");
  auto noLog = call("GET", "/api/runs/run-1/log");
  EXPECT_EQ(noLog.status, 404);
  EXPECT_EQ(noLog.body, "{\"error\":\"日志不存在\"}\n");
}

}  // namespace
}  // namespace tess
