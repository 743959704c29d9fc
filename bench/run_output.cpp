// Output throughput of local runs through the whole workbench (Runner, run log, event stream
// over loopback HTTP), as ratios against reference runs made in the same command:
//   (a) one script printing --lines lines of 100 bytes, followed by one live stream client,
//       against the same script with its output sent to /dev/null;
//   (b) --runs concurrent runs of --per-run lines each, every log checked complete, while
//       GET /api/runs is timed, against the same requests with no run going.
// Usage: bench_run_output [--lines N] [--runs N] [--per-run N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Prints `n` lines of exactly 100 bytes (99 digits of the line number and a line feed).
std::string printer(long n) {
  return "awk 'BEGIN { for (i = 0; i < " + std::to_string(n) + "; i++) printf \"%099d\\n\", i }'\n";
}

struct Server {
  test::RunFixture fx;
  Runner runner{fx.store()};
  API api{fx.store()};
  std::unique_ptr<test::ServedHandler> served;

  Server() {
    api.runner = &runner;
    served = std::make_unique<test::ServedHandler>(
        [router = api.Routes()](http::Request& req, http::Response& res) {
          router.serve(req, res);
        });
  }
  ~Server() { served.reset(); }
  int port() const { return served->port(); }

  std::string start(const std::string& scriptId) {
    auto r = test::httpRequest(port(), "POST", "/api/runs", {{"Content-Type", "application/json"}},
                               R"({"scriptId":")" + scriptId + R"(","target":"local"})");
    if (!r.ok() || r->status != 200) {
      std::fprintf(stderr, "start failed: %s\n",
                   r.ok() ? r->body.c_str() : r.error().message.c_str());
      std::exit(1);
    }
    return parseJson(r->body).value()["id"].get<std::string>();
  }
};

// Checks that a run's log holds the `n` numbered lines in order and its end line.
bool logComplete(Store& store, const std::string& id, long n) {
  auto log = store.RunLog(id);
  if (!log.ok()) return false;
  std::string_view text = *log;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos || text.rfind("[本机执行] ", 0) != 0) return false;
  text.remove_prefix(nl + 1);
  char want[128];
  for (long i = 0; i < n; ++i) {
    std::snprintf(want, sizeof want, "%099ld\n", i);
    if (text.substr(0, 100) != want) return false;
    text.remove_prefix(100);
  }
  return text.rfind("[结束] 退出码=0 状态=success", 0) == 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// GET /api/runs latencies in milliseconds until `stop` (or `count` requests when stop is null).
std::vector<double> timeListing(int port, const std::atomic<bool>* stop, int count) {
  std::vector<double> ms;
  test::HttpCall conn(port);
  for (int i = 0; stop ? !stop->load() : i < count; ++i) {
    auto t = Clock::now();
    auto r = conn.request("GET", "/api/runs");
    if (!r.ok() || r->status != 200) {
      std::fprintf(stderr, "GET /api/runs failed\n");
      std::exit(1);
    }
    ms.push_back(secondsSince(t) * 1000);
    if (stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ms.size() >= 20'000) break;  // bounded whatever happens
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1'000'000, runs = 100, perRun = 10'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--lines")
      lines = v;
    else if (a == "--runs")
      runs = v;
    else if (a == "--per-run")
      perRun = v;
  }
  bool ok = true;

  // (a) One big run with one live follower.
  {
    Server srv;
    srv.fx.addScript("big", "linux/big.sh", "linux", printer(lines));
    std::string script = (srv.fx.dataDir() / "scripts" / "linux" / "big.sh").string();

    auto t = Clock::now();
    if (std::system(("bash '" + script + "' > /dev/null").c_str()) != 0) return 1;
    double reference = secondsSince(t);

    t = Clock::now();
    std::string id = srv.start("big");
    auto s = test::SseClient::Open(srv.port(), "/api/runs/" + id + "/stream");
    if (!s.ok()) return 1;
    long events = 0;
    std::string end;
    for (;;) {
      auto ev = (*s)->next(std::chrono::seconds(120));
      if (!ev.ok()) {
        std::fprintf(stderr, "stream: %s\n", ev.error().message.c_str());
        return 1;
      }
      if (!*ev) break;
      if ((*ev)->event == "end")
        end = (*ev)->data;
      else
        ++events;
    }
    double workbench = secondsSince(t);
    bool complete = logComplete(srv.fx.store(), id, lines);
    ok = ok && complete && end == R"({"status":"success","exitCode":0})";
    std::printf("(a) %ld lines x 100 B, one live stream client\n", lines);
    std::printf("    reference (output to /dev/null): %.3f s\n", reference);
    std::printf("    through the workbench:          %.3f s  (%.0f lines/s, %.1f MB/s)\n",
                workbench, static_cast<double>(lines) / workbench,
                static_cast<double>(lines) * 100 / workbench / 1e6);
    std::printf("    ratio workbench / reference:    %.1f\n", workbench / reference);
    std::printf(
        "    stream client received %ld of %ld events (a follower that falls behind loses lines), "
        "end %s\n",
        events, lines + 2, end.c_str());
    std::printf("    log complete: %s\n", complete ? "yes" : "NO");
  }

  // (b) Many concurrent runs while the run list is read.
  {
    Server srv;
    srv.fx.addScript("many", "linux/many.sh", "linux", printer(perRun));

    std::atomic<bool> stop{false};
    std::vector<double> busy;
    std::thread lister([&] { busy = timeListing(srv.port(), &stop, 0); });
    auto t = Clock::now();
    std::vector<std::string> ids;
    for (long i = 0; i < runs; ++i) ids.push_back(srv.start("many"));
    for (const auto& id : ids) test::waitRun(srv.runner, id, std::chrono::minutes(5));
    double took = secondsSince(t);
    stop = true;
    lister.join();
    // The reference: the same list (as many records), no run going.
    std::vector<double> idle = timeListing(srv.port(), nullptr, 500);

    long completeLogs = 0;
    for (const auto& id : ids) completeLogs += logComplete(srv.fx.store(), id, perRun) ? 1 : 0;
    ok = ok && completeLogs == runs;
    double idleP99 = percentile(idle, 0.99), busyP99 = percentile(busy, 0.99);
    std::printf("(b) %ld concurrent runs x %ld lines: all ended in %.3f s (%.0f lines/s)\n", runs,
                perRun, took, static_cast<double>(runs * perRun) / took);
    std::printf("    complete logs: %ld of %ld\n", completeLogs, runs);
    std::printf("    GET /api/runs idle:  %zu requests, p50 %.2f ms, p99 %.2f ms\n", idle.size(),
                percentile(idle, 0.5), idleP99);
    std::printf("    GET /api/runs busy:  %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                busy.size(), percentile(busy, 0.5), busyP99, percentile(busy, 1.0));
    std::printf("    ratio p99 busy / idle: %.1f\n", busyP99 / std::max(idleP99, 0.001));
  }
  std::printf("%s\n", ok ? "bench ok" : "bench FAILED: incomplete log or wrong end");
  return ok ? 0 : 1;
}
