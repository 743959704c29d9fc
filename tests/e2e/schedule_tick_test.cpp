// The schedule loop of the real program: the first tick 15 seconds after start-up, the next
// one 15 seconds later.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/json.h"
#include "support/app_process.h"
#include "support/http_call.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first schedule as GET /api/schedules shows it, or null.
Json firstSchedule(int port) {
  auto r = test::httpRequest(port, "GET", "/api/schedules");
  if (!r.ok() || r->status != 200) return Json();
  auto j = parseJson(r->body);
  return j.ok() && j->is_array() && !j->empty() ? (*j)[0] : Json();
}

TEST(ScheduleTick, FirstTickFifteenSecondsAfterStartThenEveryFifteen) {
  test::TempDir tmp;
  const auto data = tmp / "data";
  const auto marker = tmp / "ran";
  // A data folder with one script and one schedule that fell due while the program was off.
  test::writeText(data / "catalog.json", R"({"scripts":[{"id":"mark","name":"mark",
    "file":"linux/mark.sh","os":"linux","custom":true,"files":["linux/mark.sh"]}],"docs":[]})");
  test::writeText(data / "scripts" / "linux" / "mark.sh", "echo ran >> \"$1\"\n");
  test::writeText(data / "schedules.json",
                  R"([{"id":"sched-1","scriptId":"mark","target":"local","args":")" +
                      marker.string() +
                      R"(","mode":"interval","every":60,"at":"","enabled":true,
    "createdAt":"2020-01-01T00:00:00Z","nextAt":"2020-01-01T01:00:00Z",
    "lastAt":"0001-01-01T00:00:00Z"}])");

  const int port = test::freeLoopbackPort();
  const auto start = Clock::now();
  test::AppProcess app({"-addr", "127.0.0.1:" + std::to_string(port), "-data", data.string(),
                        "-open=false", "-no-tray"},
                       tmp.path());

  // Started by the first tick; its end is copied in by the second.
  std::optional<Clock::duration> startedAfter, followedAfter;
  while (Clock::now() - start < 60s && !followedAfter) {
    Json s = firstSchedule(port);
    if (s.is_object() && s.value("lastStatus", "") == "running" && !startedAfter)
      startedAfter = Clock::now() - start;
    if (s.is_object() && s.value("lastStatus", "") == "success") {
      if (!startedAfter) startedAfter = Clock::now() - start;
      followedAfter = Clock::now() - start;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(startedAfter.has_value()) << "no tick started the schedule: " << app.err();
  ASSERT_TRUE(followedAfter.has_value()) << "no second tick followed the run up: " << app.err();
  EXPECT_GE(*startedAfter, 15s) << "the first tick waits one period";
  EXPECT_GE(*followedAfter, 30s) << "the follow-up comes with the second tick";
  EXPECT_EQ(test::readText(marker), "ran\n") << "one run: missed times are not made up";

  Json s = firstSchedule(port);
  EXPECT_EQ(s["createdAt"], Time::parseRFC3339("2020-01-01T00:00:00Z")->rfc3339());
  EXPECT_FALSE(s.value("lastRunId", "").empty());
  auto next = Time::parseRFC3339(s.value("nextAt", ""));
  auto last = Time::parseRFC3339(s.value("lastAt", ""));
  ASSERT_TRUE(next && last) << s.dump();
  EXPECT_EQ(next->unixNano() - last->unixNano(), 60LL * 60 * 1'000'000'000);

  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(10s).has_value());
}

}  // namespace
}  // namespace tess
