// Many followers of one chatty run while 20 other runs go on: 200 event-stream clients, some
// reading slowly, some leaving early. The runs must end on their own time whatever the
// clients do, every log must be whole, the API must keep answering, and the program's memory
// must stay bounded. Peak memory and the API's p99 are printed for the record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/sse_client.h"
#include "support/temp_dir.h"
#include "support/workbench.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 200;
constexpr int kSlow = 30;
constexpr int kVanishing = 20;
constexpr int kRuns = 20;
constexpr int kBursts = 40, kPerBurst = 500;  // the chatty run's 20000 lines of 200 bytes
constexpr int kWorkerLines = 2000;

// A stream reader that takes 256 bytes every 50 ms through a small receive buffer until told
// to stop: the server's writes to it block soon and stay blocked.
class SlowReader {
 public:
  bool open(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\n\r\n";
    return ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  void trickle(const std::atomic<bool>& stop, Clock::time_point limit) {
    char buf[256];
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop && Clock::now() < limit) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) {
        ended_ = true;
        break;
      }
      if (n > 0) read_ += n;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ended() const { return ended_; }
  size_t read() const { return read_; }

 private:
  int fd_ = -1;
  bool ended_ = false;
  size_t read_ = 0;
};

// Stops and joins the test's threads however the test ends, so that none outlives what it reads.
struct JoinAll {
  std::vector<std::atomic<bool>*> flags;
  std::vector<std::thread*> threads;
  std::vector<std::thread>* pool = nullptr;
  ~JoinAll() {
    for (auto* f : flags) *f = true;
    for (auto* t : threads)
      if (t->joinable()) t->join();
    if (pool)
      for (auto& t : *pool)
        if (t.joinable()) t.join();
  }
};

// The numbers of the lines "<prefix><n>" in `text`, in order.
std::vector<int> numbered(const std::string& text, const std::string& prefix) {
  std::vector<int> out;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1))
    out.push_back(std::atoi(text.c_str() + at + prefix.size()));
  return out;
}

TEST(StreamLoad, SlowAndVanishingFollowersNeitherSlowRunsNorGrowMemory) {
  test::TempDir tmp;
  test::Workbench wb(tmp.path());
  std::string why;
  ASSERT_TRUE(wb.start(&why)) << why;
  int st = 0;
  wb.json("POST", "/api/scripts",
          Json{{"script", {{"id", "load-chatty"}, {"name", "chatty"}, {"file", "linux/load_chatty.sh"},
                           {"os", "linux"}}},
               {"content", "n=0\npad=$(printf '%0200d' 0)\nfor b in $(seq 1 " + std::to_string(kBursts) +
                               "); do\n  for i in $(seq 1 " + std::to_string(kPerBurst) +
                               "); do n=$((n+1)); echo \"chatty #$n $pad\"; done\n"
                               "  sleep 0.05\ndone\n"}},
          &st);
  ASSERT_EQ(st, 200);
  wb.json("POST", "/api/scripts",
          Json{{"script", {{"id", "load-worker"}, {"name", "worker"}, {"file", "linux/load_worker.sh"},
                           {"os", "linux"}}},
               {"content", "for i in $(seq 1 " + std::to_string(kWorkerLines) +
                               "); do echo \"w$1 #$i\"; done\nsleep 0.2\n"}},
          &st);
  ASSERT_EQ(st, 200);

  Json chatty = wb.json("POST", "/api/runs", Json{{"scriptId", "load-chatty"}, {"target", "local"}},
                        &st);
  ASSERT_EQ(st, 200) << chatty;
  std::string chattyId = chatty.value("id", "");
  std::string streamPath = "/api/runs/" + chattyId + "/stream";
  auto deadline = Clock::now() + 400s;

  // The API under load: answers and their times.
  std::atomic<bool> stopPing{false};
  std::atomic<bool> stopSlow{false};
  std::vector<double> latencies;
  int pingFailures = 0;
  std::thread pinger;
  std::vector<std::thread> clients;
  JoinAll joinAll{{&stopPing, &stopSlow}, {&pinger}, &clients};
  pinger = std::thread([&] {
    for (int i = 0; !stopPing && i < 5000 && Clock::now() < deadline; ++i) {
      auto t0 = Clock::now();
      auto r = wb.call("GET", i % 2 ? "/api/meta" : "/api/runs/" + chattyId);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r.ok() || r->status != 200) ++pingFailures;
      std::this_thread::sleep_for(10ms);
    }
  });

  // Followers: fast ones read everything, slow ones trickle, vanishing ones leave early.
  std::vector<std::vector<int>> fastLines(kClients);
  std::vector<std::string> fastEnd(kClients);
  std::vector<std::unique_ptr<SlowReader>> slow(kClients);
  std::atomic<int> openFailures{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      if (c < kSlow) {
        slow[c] = std::make_unique<SlowReader>();
        if (!slow[c]->open(wb.port(), streamPath)) ++openFailures;
        slow[c]->trickle(stopSlow, deadline);
        return;
      }
      auto s = test::SseClient::open(wb.port(), streamPath, 60s);
      if (!s.ok()) {
        ++openFailures;
        return;
      }
      if (c < kSlow + kVanishing) {
        (void)(*s)->next(30s);
        (*s)->close();
        return;
      }
      for (;;) {
        auto ev = (*s)->next(300s);
        if (!ev.ok() || !*ev) break;
        if ((*ev)->event == "end") {
          fastEnd[c] = (*ev)->data;
          break;
        }
        if ((*ev)->data.rfind("chatty #", 0) == 0)
          fastLines[c].push_back(std::atoi((*ev)->data.c_str() + 8));
      }
    });
  }

  // Twenty runs at once beside the chatty one.
  std::vector<std::string> workerIds(kRuns);
  {
    std::vector<std::thread> starters;
    for (int r = 0; r < kRuns; ++r)
      starters.emplace_back([&, r] {
        Json run = wb.json("POST", "/api/runs",
                           Json{{"scriptId", "load-worker"}, {"target", "local"},
                                {"args", std::to_string(r)}});
        workerIds[r] = run.value("id", "");
      });
    for (auto& t : starters) t.join();
  }

  // The chatty run ends while the slow followers still hold their streams half read.
  Json ended = test::waitRunEnd(wb, chattyId, 300s);
  ASSERT_EQ(ended.value("status", ""), "success") << ended;
  int slowStillOpen = 0;
  for (int c = 0; c < kSlow; ++c)
    if (slow[c] && !slow[c]->ended()) ++slowStillOpen;
  EXPECT_GT(slowStillOpen, kSlow / 2) << "the slow readers were meant to lag behind the run";

  std::vector<Json> workers;
  for (const auto& id : workerIds) {
    ASSERT_FALSE(id.empty());
    workers.push_back(test::waitRunEnd(wb, id, 300s));
    EXPECT_EQ(workers.back().value("status", ""), "success") << workers.back();
  }

  stopSlow = true;
  for (auto& t : clients) t.join();
  stopPing = true;
  pinger.join();
  long peak = test::peakRssKiB(wb.process()->pid());

  // Every log is whole and in order.
  auto log = wb.call("GET", "/api/runs/" + chattyId + "/log");
  ASSERT_TRUE(log.ok());
  std::vector<int> all = numbered(log->body, "chatty #");
  ASSERT_EQ(all.size(), static_cast<size_t>(kBursts * kPerBurst));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i + 1));
  for (int r = 0; r < kRuns; ++r) {
    auto wl = wb.call("GET", "/api/runs/" + workerIds[r] + "/log");
    ASSERT_TRUE(wl.ok());
    std::vector<int> lines = numbered(wl->body, "w" + std::to_string(r) + " #");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWorkerLines)) << "run " << r;
    for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], static_cast<int>(i + 1));
  }
  // Fast followers saw the end and their lines in order (a full queue may drop, never reorder).
  int complete = 0;
  for (int c = kSlow + kVanishing; c < kClients; ++c) {
    EXPECT_EQ(fastEnd[c], R"({"status":"success","exitCode":0})") << "client " << c;
    EXPECT_TRUE(std::is_sorted(fastLines[c].begin(), fastLines[c].end())) << "client " << c;
    if (fastLines[c].size() == all.size()) ++complete;
  }
  EXPECT_EQ(openFailures.load(), 0);
  EXPECT_EQ(pingFailures, 0);
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies[latencies.size() * 99 / 100];
  // Bounded: the output is 4 MB, so the 170 followers holding all of it each would need 700 MB.
  // Sanitizer builds multiply resident memory and set their own limit.
  long limitMiB = 512;
  if (const char* l = std::getenv("TESS_LOAD_RSS_LIMIT_MB")) limitMiB = std::atol(l);
  EXPECT_LT(peak, limitMiB * 1024) << "peak resident memory " << peak << " KiB";
  std::printf("stream load: peak RSS %.1f MiB, API p99 %.1f ms over %zu requests, "
              "%d of %d fast followers got every line, chatty run %s .. %s\n",
              peak / 1024.0, p99, latencies.size(), complete, kClients - kSlow - kVanishing,
              ended.value("startedAt", "").c_str(), ended.value("endedAt", "").c_str());
  RecordProperty("peak_rss_kib", std::to_string(peak));
  RecordProperty("api_p99_ms", std::to_string(p99));
  wb.stop(SIGTERM);
}

}  // namespace
}  // namespace tess
