// Starting runs under load: POST /api/runs over loopback HTTP (API, Runner, store, SSH executor
// on a loopback sshd). A batch of --count starts (200) is posted at once from 20 clients, as the
// page's batch start does, and every answer is timed; the reference is the same start posted
// alone with nothing else going, in the same command. Prints p50, p90, p99 and the maximum, the
// time until the whole batch was started (goal: 2 s) and the ratio p99 batch / p99 alone
// (goal for the batch's p99: under 50 ms).
//
//   bench_run_starts [--count N]      (root: it starts sshd with a test account)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec/host_settings.h"
#include "exec/runner.h"
#include "exec/ssh_exec.h"
#include "net/ssh_client.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/run_fixture.h"
#include "support/sshd_peer.h"

using namespace tess;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Posts one start; its id, or "" on failure.
std::string post(test::ApiServer& srv, int i) {
  Json body{{"scriptId", "bench"}, {"target", "h1"}, {"args", std::to_string(i)},
            {"group", "batch-1"}, {"origin", "batch"}};
  auto r = srv.call("POST", "/api/runs", body);
  if (r.status != 200) {
    std::fprintf(stderr, "start failed: %d %s\n", r.status, r.body.c_str());
    return "";
  }
  return r.json.value("id", "");
}

}  // namespace

int main(int argc, char** argv) {
  int count = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--count")) count = std::clamp(std::atoi(argv[i + 1]), 1, 400);
  if (auto why = test::SshdPeer::unavailableReason(); !why.empty()) {
    std::printf("run_starts skipped: %s\n", why.c_str());
    return 0;
  }
  auto peer = test::SshdPeer::start();
  if (!peer.ok()) {
    std::fprintf(stderr, "run_starts: %s\n", peer.error().message.c_str());
    return 1;
  }
  test::ApiServer srv(&test::emptySeed());
  Script script;
  script.id = "bench";
  script.name = "bench";
  script.file = "bench/starts.sh";
  script.os = "linux";
  script.custom = true;
  Host host = (*peer)->host();
  host.id = "h1";
  host.name = "loopback";
  if (!srv.store().UpsertScript("#!/bin/bash\necho \"ok $1\"\nsleep 1\n", script).ok() ||
      !srv.store().UpsertHost(host).ok()) {
    std::fprintf(stderr, "run_starts: could not store the script or host\n");
    return 1;
  }
  SshTrust trust = sshTrustOf(srv.store());
  auto endpoint = sshEndpointOf(srv.store(), host);
  if (!endpoint || !SshClient::connect(*endpoint, trust, std::chrono::seconds(15)).ok()) {
    std::fprintf(stderr, "run_starts: first connection failed\n");
    return 1;
  }
  Runner runner(srv.store());
  srv.api().runner = &runner;

  // The reference: one start at a time, each run ended before the next start.
  std::vector<double> alone;
  for (int i = 0; i < 10; ++i) {
    auto t = Clock::now();
    std::string id = post(srv, i);
    alone.push_back(msSince(t));
    if (id.empty()) return 1;
    test::waitRun(runner, id, std::chrono::minutes(1));
  }

  // The batch: every start posted at once from 20 clients.
  std::vector<double> ms;
  std::vector<std::string> ids;
  std::mutex mu;
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 20; ++c) {
    clients.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        auto t = Clock::now();
        std::string id = post(srv, i);
        double took = msSince(t);
        std::lock_guard lock(mu);
        ms.push_back(took);
        ids.push_back(id);
      }
    });
  }
  for (auto& c : clients) c.join();
  double started = msSince(t0);
  int good = 0;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    good += test::waitRun(runner, id, std::chrono::minutes(5)).status == "success";
  }
  double ended = msSince(t0);
  double ref = std::max(pct(alone, 0.99), 0.001);
  std::printf("run_starts: %d SSH runs started at once from 20 clients on sshd 127.0.0.1:%d\n", count,
              (*peer)->port());
  std::printf("  POST /api/runs alone:  p50 %.2f ms, p99 %.2f ms\n", pct(alone, 0.5), pct(alone, 0.99));
  std::printf("  POST /api/runs batch:  p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n",
              pct(ms, 0.5), pct(ms, 0.9), pct(ms, 0.99), pct(ms, 1.0));
  std::printf("  whole batch started in %.0f ms (goal 2000 ms), all ended in %.0f ms, %d of %d succeeded\n",
              started, ended, good, count);
  std::printf("  ratio p99 batch / alone: %.2f\n", pct(ms, 0.99) / ref);
  std::printf("%s\n", good == count ? "bench ok" : "bench FAILED: runs failed");
  return good == count ? 0 : 1;
}
