// One script on 1,000 hosts in one batch, with the default limits: POST /api/batches over
// loopback HTTP to the workbench (store, Runner with the real SSH executor, API), then GET
// /api/batches/{id} until every run has ended. The hosts are simulated on this machine: N
// OpenSSH servers on 127.0.0.1 (one port each), every host record reaching one of them, so a
// server carries a few dozen hosts. Prints the total time, the workbench's peak threads, open
// descriptors and resident memory (sampled every 10 ms from /proc/self), the descriptor limit,
// and every run's status; the reference is the goal (15 s, 200 MB) and the same figures idle.
// The hosts take key logins (ed25519) by default, as fleets of this size do; `--auth password`
// has every login checked against the account's password hash through PAM instead, which
// costs the simulated hosts several times the workbench's own CPU time per run. The servers
// don't re-execute themselves per connection (sshd -r): they stand for hosts, whose program
// load is no part of what is measured.
//
//   bench_batch_1000 [--hosts N] [--servers N] [--auth key|password]
//                                                  (root: it starts sshd with a test account)

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "core/json.h"
#include "exec/runner.h"
#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/served_handler.h"
#include "support/ssh_keys.h"
#include "support/sshd_peer.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using tess::test::SshdPeer;

constexpr char kScript[] = "#!/bin/bash\necho \"ok $(hostname) $1\"\n";

long statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

int openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n - 3;  // ".", ".." and the listing's own descriptor
}

struct Peaks {
  std::atomic<long> threads{0}, fds{0}, rssKiB{0};
  void sample() {
    threads = std::max(threads.load(), statusField("Threads"));
    fds = std::max(fds.load(), static_cast<long>(openDescriptors()));
    rssKiB = std::max(rssKiB.load(), statusField("VmRSS"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int hosts = 1000, servers = 40;
  bool keyLogins = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--hosts")) hosts = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--servers")) servers = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--auth")) {
      if (std::strcmp(argv[i + 1], "key") && std::strcmp(argv[i + 1], "password")) {
        std::fprintf(stderr, "batch_1000: --auth takes key or password\n");
        return 2;
      }
      keyLogins = !std::strcmp(argv[i + 1], "key");
    }
  }
  hosts = std::clamp(hosts, 1, 5000);
  servers = std::clamp(servers, 1, 200);
  if (auto why = SshdPeer::unavailableReason(); !why.empty()) {
    std::printf("batch_1000: skipped: %s\n", why.c_str());
    return 0;
  }
  // As the program's shell does at start.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }

  tess::test::TempDir keyDir;
  tess::test::SshdOptions options;
  options.reexec = false;
  tess::test::SshKeyPair key;
  if (keyLogins) {
    auto made = tess::test::makeSshKey(keyDir.path(), "id_bench", "ed25519");
    if (!made.ok()) {
      std::fprintf(stderr, "batch_1000: ssh-keygen: %s\n", made.error().message.c_str());
      return 1;
    }
    key = *made;
    options.password = false;
    options.keyboardInteractive = false;
    options.usePam = false;
    options.authorizedKeys = key.publicLine;
  }
  std::vector<std::unique_ptr<SshdPeer>> peers;
  for (int i = 0; i < servers; ++i) {
    auto p = SshdPeer::start(options);
    if (!p.ok()) {
      std::fprintf(stderr, "batch_1000: sshd: %s\n", p.error().message.c_str());
      return 1;
    }
    peers.push_back(std::move(*p));
  }

  tess::test::StoreFixture fixture;
  auto store = fixture.open(&tess::test::emptySeed());
  if (!store.ok()) {
    std::fprintf(stderr, "batch_1000: store: %s\n", store.error().message.c_str());
    return 1;
  }
  tess::Script script;
  script.id = "bench";
  script.name = "bench";
  script.file = "bench/batch_1000.sh";
  script.os = "linux";
  script.custom = true;
  if (!(*store)->UpsertScript(kScript, script).ok()) return 1;
  std::vector<std::string> targets;
  for (int i = 0; i < hosts; ++i) {
    tess::Host h = peers[i % servers]->host();
    h.id = "h" + std::to_string(i);
    h.name = "node-" + std::to_string(i);
    if (keyLogins) {
      h.password.clear();
      h.authMethod = "key";
      h.privateKey = key.privateText;
    }
    if (!(*store)->UpsertHost(h).ok()) return 1;
    targets.push_back(h.id);
  }

  tess::Runner runner(**store);
  tess::API api(**store);
  api.runner = &runner;
  tess::test::ServedHandler served(
      [router = api.Routes()](tess::http::Request& req, tess::http::Response& res) { router.serve(req, res); });

  Peaks idle;
  idle.sample();
  Peaks peak;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      peak.sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  tess::RunLimits limits = runner.Limits();
  std::printf("batch_1000: %d hosts on %d sshd servers (127.0.0.1), %s logins, limits %d at once, %d per "
              "host, descriptor limit %ld\n",
              hosts, servers, keyLogins ? "key" : "password", limits.maxRuns, limits.perHost,
              static_cast<long>(lim.rlim_cur));
  tess::Json body = tess::Json::object();
  body["scriptId"] = "bench";
  body["targets"] = targets;
  body["args"] = "x";
  // The hosts' share of the machine: every sshd with its sessions and the programs they start
  // is a child of this program, counted once the servers are stopped and reaped.
  rusage hostsBefore{};
  getrusage(RUSAGE_CHILDREN, &hostsBefore);
  auto start = Clock::now();
  auto posted = tess::test::httpRequest(served.port(), "POST", "/api/batches",
                                        {{"Content-Type", "application/json"}}, tess::dumpJson(body));
  if (!posted.ok() || posted->status != 200) {
    std::fprintf(stderr, "batch_1000: POST /api/batches failed: %s\n",
                 posted.ok() ? posted->body.c_str() : posted.error().message.c_str());
    sampling = false;
    sampler.join();
    return 1;
  }
  double answeredMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::string id = tess::parseJson(posted->body)->value("id", "");
  tess::Json table;
  bool done = false;
  // Bounded: 10 minutes at most.
  for (int i = 0; i < 2400 && !done; ++i) {
    auto r = tess::test::httpRequest(served.port(), "GET", "/api/batches/" + id, {}, "");
    if (r.ok() && r->status == 200) {
      table = *tess::parseJson(r->body);
      done = true;
      for (const auto& it : table["items"])
        if (it["status"] == "running" || it["status"] == "queued") done = false;
    }
    // About as often as the page reads the table, so that the reading does not weigh more
    // in the figures than it does in use.
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  double totalMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  sampling = false;
  sampler.join();

  std::map<std::string, int> counts;
  for (const auto& it : table["items"]) {
    std::string st = it.value("status", "");
    ++counts[st];
    std::printf("run %s %s %s exit=%lld\n", it.value("targetName", "").c_str(), it.value("runId", "").c_str(),
                st.c_str(), static_cast<long long>(it.value("exitCode", -1)));
  }
  std::printf("batch answered in %.0f ms\n", answeredMs);
  std::printf("total time: %.2f s (goal under 15 s)\n", totalMs / 1000);
  std::printf("peak threads: %ld (idle %ld)\n", peak.threads.load(), idle.threads.load());
  std::printf("peak open descriptors: %ld (idle %ld, limit %ld)\n", peak.fds.load(), idle.fds.load(),
              static_cast<long>(lim.rlim_cur));
  std::printf("peak resident memory: %.1f MB (idle %.1f MB, goal under 200 MB)\n", peak.rssKiB / 1024.0,
              idle.rssKiB / 1024.0);
  std::printf("statuses:");
  for (const auto& [st, n] : counts) std::printf(" %s=%d", st.c_str(), n);
  std::printf("\n");
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  std::printf("workbench CPU time: %.2f s user, %.2f s system (%.1f ms per run)\n", secs(self.ru_utime),
              secs(self.ru_stime), (secs(self.ru_utime) + secs(self.ru_stime)) * 1000 / hosts);
  peers.clear();  // stops every server and reaps it
  rusage hostsAfter{};
  getrusage(RUSAGE_CHILDREN, &hostsAfter);
  double hostUser = secs(hostsAfter.ru_utime) - secs(hostsBefore.ru_utime);
  double hostSys = secs(hostsAfter.ru_stime) - secs(hostsBefore.ru_stime);
  std::printf("simulated hosts' CPU time (sshd, logins, shells): %.2f s user, %.2f s system (%.1f ms per run)\n",
              hostUser, hostSys, (hostUser + hostSys) * 1000 / hosts);
  std::printf("ratio total time / 15 s goal: %.2f\n", totalMs / 15000);
  bool ok = done && counts["success"] == hosts && totalMs < 15000 && peak.rssKiB / 1024.0 < 200 &&
            peak.fds < static_cast<long>(lim.rlim_cur);
  if (ok) std::printf("bench ok\n");
  return done && counts["success"] == hosts ? 0 : 1;
}
