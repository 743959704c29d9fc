// Resident memory of the workbench after many finished runs, against its own idle figure
// measured in the same command: --runs local runs (--parallel at a time) of a script printing
// --lines lines of 100 bytes each, started over loopback HTTP as a schedule would start them.
// A finished run keeps no lines in memory (its replay comes from its log file), so the figure
// after the runs should stay within twice the idle one. At the end the oldest run still in the
// history is replayed over the event stream and checked complete.
// Usage: bench_finished_runs [--runs N] [--lines N] [--parallel N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "exec/runner.h"
#include "support/http_call.h"
#include "support/run_fixture.h"
#include "support/served_handler.h"
#include "support/sse_client.h"

using namespace tess;
using Clock = std::chrono::steady_clock;

namespace {

// This process's resident set in KiB, from /proc/self/status.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Prints `n` lines of exactly 100 bytes (99 digits of the line number and a line feed).
std::string printer(long n) {
  return "awk 'BEGIN { for (i = 0; i < " + std::to_string(n) + "; i++) printf \"%099d\\n\", i }'\n";
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1'000, lines = 10'000, parallel = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--runs")
      runs = v;
    else if (a == "--lines")
      lines = v;
    else if (a == "--parallel")
      parallel = std::max(1L, v);
  }

  test::RunFixture fx;
  fx.addScript("chatty", "linux/chatty.sh", "linux", printer(lines));
  Runner runner{fx.store()};
  API api{fx.store()};
  api.runner = &runner;
  test::ServedHandler served([router = api.Routes()](http::Request& req, http::Response& res) {
    router.serve(req, res);
  });
  test::HttpCall conn(served.port());
  if (!conn.request("GET", "/api/runs").ok()) {
    std::fprintf(stderr, "the server does not answer\n");
    return 1;
  }
  long idle = residentKiB();

  auto t = Clock::now();
  std::vector<std::string> ids;
  long failed = 0;
  for (long done = 0; done < runs;) {
    std::vector<std::string> wave;
    for (long i = 0; i < parallel && done + i < runs; ++i) {
      auto r = conn.request("POST", "/api/runs", {{"Content-Type", "application/json"}},
                            R"({"scriptId":"chatty","target":"local"})");
      if (!r.ok() || r->status != 200) {
        std::fprintf(stderr, "start failed: %s\n",
                     r.ok() ? r->body.c_str() : r.error().message.c_str());
        return 1;
      }
      wave.push_back(parseJson(r->body).value()["id"].get<std::string>());
    }
    for (const auto& id : wave) {
      if (test::waitRun(runner, id, std::chrono::minutes(2)).status != "success") ++failed;
      ids.push_back(id);
    }
    done += static_cast<long>(wave.size());
  }
  double took = std::chrono::duration<double>(Clock::now() - t).count();
  long after = residentKiB();

  // The oldest run still in the history replays every line from its log file, then its end.
  std::string oldest = ids[ids.size() - std::min<size_t>(ids.size(), kMaxRuns)];
  long events = 0;
  std::string end;
  auto s = test::SseClient::open(served.port(), "/api/runs/" + oldest + "/stream");
  if (!s.ok()) return 1;
  for (;;) {
    auto ev = (*s)->next(std::chrono::seconds(60));
    if (!ev.ok() || !*ev) break;
    if ((*ev)->event == "end")
      end = (*ev)->data;
    else
      ++events;
  }
  long afterReplay = residentKiB();
  // The script's own lines plus the start and end lines.
  bool complete =
      failed == 0 && events == lines + 2 && end == R"({"status":"success","exitCode":0})";
  double ratio = static_cast<double>(after) / static_cast<double>(std::max(idle, 1L));
  bool ok = complete && ratio <= 2.0;  // the goal: within twice the idle figure

  std::printf("%ld finished local runs of %ld lines x 100 B, %ld at a time, in %.1f s\n", runs,
              lines, parallel, took);
  std::printf("    resident idle:                 %.1f MiB\n", idle / 1024.0);
  std::printf("    resident after the runs:       %.1f MiB\n", after / 1024.0);
  std::printf("    resident after one replay:     %.1f MiB\n", afterReplay / 1024.0);
  std::printf("    replay of %s: %ld line events, end %s\n", oldest.c_str(), events, end.c_str());
  std::printf("    failed runs: %ld\n", failed);
  std::printf("    ratio resident after / idle: %.2f (goal: at most 2)\n", ratio);
  if (!complete)
    std::printf("bench FAILED: a run failed or the replay was incomplete\n");
  else if (!ok)
    std::printf("bench FAILED: resident memory grew past twice the idle figure\n");
  else
    std::printf("bench ok\n");
  return ok ? 0 : 1;
}
