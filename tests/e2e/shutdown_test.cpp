// Ending the real executable with SIGTERM or SIGINT while a local run is going: the program
// cancels the run as Cancel does, the run's whole process group ends, its log gets the
// cancellation and end lines, its record says "canceled", and the program exits with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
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

// The processes of group `pgid` that have not ended; a zombie has ended, whoever reaps it.
std::vector<int> liveMembers(int pgid) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...; comm may hold blanks and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// Waits, bounded, for group `pgid` to have no live member: the program ended it before
// exiting, but the kernel may still be tearing the last process down.
std::vector<int> membersLeft(int pgid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = liveMembers(pgid);
    if (left.empty() || std::chrono::steady_clock::now() >= end) return left;
    std::this_thread::sleep_for(20ms);
  }
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Shutdown, ExitSignalCancelsTheLocalRunsAndEndsCleanly) {
  struct Case {
    int sig;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    auto data = tmp / "data";
    int port = test::freeLoopbackPort();
    test::AppProcess app({"-addr", "127.0.0.1:" + std::to_string(port), "-data", data.string(),
                          "-open=false", "-no-tray"},
                         tmp.path());
    ASSERT_TRUE(waitForMeta(port, 20s)) << app.err();

    // The script is its group's leader; its child writes its own pid and sleeps in the group.
    postJson(port, "/api/scripts",
         Json{{"script",
               {{"id", "e2e-long"},
                {"name", "long"},
                {"file", "linux/e2e_long.sh"},
                {"os", "linux"}}},
              {"content",
               "echo $$ > e2e_long.pgid\n"
               "sh -c 'echo $$ > e2e_long.child; echo child-up; exec sleep 300' &\n"
               "wait\n"}});
    Json run = postJson(port, "/api/runs", Json{{"scriptId", "e2e-long"}, {"target", "local"}});
    std::string id = run.value("id", "");
    ASSERT_FALSE(id.empty());
    {
      // The child has written its pid once its line arrives.
      auto s = test::SseClient::open(port, "/api/runs/" + id + "/stream");
      ASSERT_TRUE(s.ok()) << s.error().message;
      for (std::string want : {"[本机执行] linux/e2e_long.sh ", "child-up"}) {
        auto ev = (*s)->next(20s);
        ASSERT_TRUE(ev.ok() && *ev) << (ev.ok() ? "ended" : ev.error().message);
        EXPECT_EQ((*ev)->data, want);
      }
    }
    int pgid = std::atoi(readFile(data / "scripts" / "e2e_long.pgid").c_str());
    int child = std::atoi(readFile(data / "scripts" / "e2e_long.child").c_str());
    ASSERT_GT(pgid, 1);
    ASSERT_GT(child, 1);
    ASSERT_FALSE(liveMembers(pgid).empty());

    app.signal(c.sig);
    // The program stops within its five seconds for the runs; the rest is slack for a busy
    // machine, far below the five minutes the script would sleep.
    std::optional<int> status = app.wait(30s);
    auto left = membersLeft(pgid, 5s);
    if (!left.empty()) ::kill(-pgid, SIGKILL);  // leave nothing behind on failure
    ASSERT_TRUE(status.has_value()) << "still running after the signal";
    EXPECT_EQ(*status, 0) << app.err();
    EXPECT_TRUE(left.empty()) << "group " << pgid << " keeps " << left.size() << " process(es)";

    std::string log = readFile(data / "runs" / (id + ".log"));
    EXPECT_NE(log.find("\n[已取消]\n[结束] 退出码=-1 状态=canceled 耗时="), std::string::npos)
        << log;
    auto runs = parseJson(readFile(data / "runs.json"));
    ASSERT_TRUE(runs.ok()) << runs.error().message;
    std::string saved = "<missing>";
    for (const auto& r : *runs)
      if (r.value("id", "") == id) saved = r.value("status", "");
    EXPECT_EQ(saved, "canceled");

    std::string appLog = readFile(data / "logs" / "app.log");
    EXPECT_NE(appLog.find(std::string("收到信号 ") + c.name), std::string::npos) << appLog;
    EXPECT_NE(appLog.find("进程退出"), std::string::npos) << appLog;
  }
}

}  // namespace
}  // namespace tess
