// Runs through the real executable: a live stream of a local run, then a run that is still
// going when the program is killed, replayed from its log after the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/json.h"
#include "support/app_calls.h"
#include "support/app_process.h"
#include "support/http_call.h"
#include "support/sse_client.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

using test::postJson;
using test::waitForMeta;

// Reads the run's event stream to its end, waiting up to 60 seconds, and turns each event into one
// line: plain data as it came, a named event as "<name> data". When `accel` is given it receives
// the X-Accel-Buffering header, which tells a live stream from a replay. A failed open or read is
// recorded as a test failure, and an empty list comes back.
std::vector<std::string> events(int port, const std::string& id, std::string* accel = nullptr) {
  auto s = test::SseClient::open(port, "/api/runs/" + id + "/stream");
  EXPECT_TRUE(s.ok()) << s.error().message;
  if (!s.ok()) return {};
  if (accel) *accel = (*s)->header("X-Accel-Buffering");
  auto all = (*s)->rest(60s);
  EXPECT_TRUE(all.ok()) << all.error().message;
  std::vector<std::string> out;
  if (all.ok())
    for (const auto& e : *all)
      out.push_back(e.event.empty() ? e.data : "<" + e.event + "> " + e.data);
  return out;
}

TEST(RunRestart, LiveRunThenReplayAfterTheProgramWasKilled) {
  test::TempDir tmp;
  auto data = tmp / "data";
  int port = test::freeLoopbackPort();
  std::vector<std::string> args = {"-addr",       "127.0.0.1:" + std::to_string(port),
                                   "-data",       data.string(),
                                   "-open=false", "-no-tray"};
  // The data folder lies outside the process, so the second start over the same `args` finds the
  // runs of the first.
  auto app = std::make_unique<test::AppProcess>(args, tmp.path());
  ASSERT_TRUE(waitForMeta(port, 20s)) << app->err();

  postJson(port, "/api/scripts",
       Json{{"script",
             {{"id", "e2e-quick"},
              {"name", "quick"},
              {"file", "linux/e2e_quick.sh"},
              {"os", "linux"}}},
            {"content", "echo \"hello $1\"\nprintf 'progress\\r\\n'\n"}});
  // The slow script writes its shell's pid to a file and then sleeps, so it is still running at
  // the kill, and the test can end it afterwards.
  postJson(
      port, "/api/scripts",
      Json{{"script",
            {{"id", "e2e-slow"}, {"name", "slow"}, {"file", "linux/e2e_slow.sh"}, {"os", "linux"}}},
           {"content", "echo $$ > e2e_slow.pid\necho one\nsleep 300\n"}});

  Json quick = postJson(port, "/api/runs",
                    Json{{"scriptId", "e2e-quick"}, {"target", "local"}, {"args", "world"}});
  std::string quickId = quick.value("id", "");
  std::string accel;
  // Live stream: the "\r\n" after "progress" is gone from the line, and the header is "no".
  EXPECT_EQ(events(port, quickId, &accel),
            (std::vector<std::string>{"[本机执行] linux/e2e_quick.sh world", "hello world",
                                      "progress", "[结束] 退出码=0 状态=success 耗时=0s",
                                      R"(<end> {"status":"success","exitCode":0})"}));
  EXPECT_EQ(accel, "no");

  Json slow = postJson(port, "/api/runs", Json{{"scriptId", "e2e-slow"}, {"target", "local"}});
  std::string slowId = slow.value("id", "");
  {
    auto s = test::SseClient::open(port, "/api/runs/" + slowId + "/stream");
    ASSERT_TRUE(s.ok());
    // Both lines must arrive before the kill, so the run was already writing its log.
    for (std::string want : {"[本机执行] linux/e2e_slow.sh ", "one"}) {
      auto ev = (*s)->next(20s);
      ASSERT_TRUE(ev.ok() && *ev) << (ev.ok() ? "ended" : ev.error().message);
      EXPECT_EQ((*ev)->data, want);
    }
  }
  app->signal(SIGKILL);
  app->wait(10s);
  // The script's group outlives the program, as runs do; end it here.
  std::string pid = test::readText(data / "scripts" / "e2e_slow.pid");
  // A negative pid sends the signal to the whole process group, which ends the sleep as well.
  if (int p = std::atoi(pid.c_str()); p > 0) ::kill(-p, SIGKILL);

  app = std::make_unique<test::AppProcess>(args, tmp.path());
  ASSERT_TRUE(waitForMeta(port, 20s)) << app->err();
  // Replayed from the log after the restart, the run cut off by the kill ends as failed with exit
  // code -1. An empty data line comes before the end event, and the header is absent.
  EXPECT_EQ(events(port, slowId, &accel),
            (std::vector<std::string>{"[本机执行] linux/e2e_slow.sh ", "one", "",
                                      R"(<end> {"status":"failed","exitCode":-1})"}));
  EXPECT_EQ(accel, "");
  EXPECT_EQ(events(port, quickId),
            (std::vector<std::string>{"[本机执行] linux/e2e_quick.sh world", "hello world",
                                      "progress", "[结束] 退出码=0 状态=success 耗时=0s", "",
                                      R"(<end> {"status":"success","exitCode":0})"}));
  // The run record agrees with the replayed end event.
  auto run = test::httpRequest(port, "GET", "/api/runs/" + slowId);
  ASSERT_TRUE(run.ok());
  auto j = parseJson(run->body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["status"], "failed");
  EXPECT_EQ((*j)["exitCode"], -1);

  app->signal(SIGTERM);
  EXPECT_TRUE(app->wait(10s).has_value());
}

}  // namespace
}  // namespace tess
