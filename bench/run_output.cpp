// Output throughput of local runs through the whole workbench (Runner, run log, event stream
// over loopback HTTP), as ratios against reference runs made in the same command:
//   (a) one script printing --lines lines of 100 bytes, followed by one live stream client
//       reading as fast as it can, against the same script with its output sent to /dev/null;
//       the client's count of events must equal the log's;
//   (c) the same run with --followers clients (50) joining once it has printed --join lines
//       (200,000 when the run is long enough), against (a): the program's CPU time (the clients'
//       own threads not counted) and the peak resident memory it adds; every count checked;
//   (b) --runs concurrent runs of --per-run lines each, every log checked complete, while
//       GET /api/runs is timed, against the same requests with no run going.
// Every figure of (a) and (c) is the best of --rounds rounds (3), the peak memory the highest.
// Usage: bench_run_output [--lines N] [--followers N] [--runs N] [--per-run N] [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "exec/runner.h"
#include "support/http_call.h"
#include "support/run_fixture.h"
#include "support/served_handler.h"
#include "support/sse_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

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

double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// A stream client as light as a browser's: it asks for gzip as browsers do, reads the raw
// answer in 64 KiB reads, takes the chunks apart, inflates a gzip body and counts the ends of
// events (an empty line), nothing else. Returns the events before the end event. A browser's
// memory is not the program's: the client's buffers, its inflater's among them, are made
// before the program's memory is first sampled and never grow after (see ClientRoom).
struct ClientRoom {
  // Filled with a byte other than zero: memory that reads as zero may not be there yet.
  std::vector<char> buf = std::vector<char>(64 * 1024, 1);
  std::vector<char> plain = std::vector<char>(256 * 1024, 1);
  std::string tail = std::string(8192, '\0');  // touched now: its pages count before the run
  // The inflater's memory (its state and window), handed out from here.
  std::vector<char> arena = std::vector<char>(96 * 1024, 1);
  size_t arenaUsed = 0;
  ClientRoom() { tail.clear(); }
  static voidpf alloc(voidpf room, uInt items, uInt size) {
    auto* r = static_cast<ClientRoom*>(room);
    size_t n = (static_cast<size_t>(items) * size + 15) & ~size_t{15};
    if (r->arenaUsed + n > r->arena.size()) return Z_NULL;
    void* p = r->arena.data() + r->arenaUsed;
    r->arenaUsed += n;
    return p;
  }
  static void release(voidpf, voidpf) {}
};
struct Counted {
  long events = -1;
  bool ended = false;
  bool gzip = false;  // the answer came compressed
  double cpu = 0;  // this client's thread
  long long bytes = 0;  // the whole answer as received
};
Counted countStream(int port, const std::string& target, ClientRoom& room) {
  Counted c;
  double cpu0 = threadCpu();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return c;
  std::string req = "GET " + target +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate, br\r\n"
                    "Connection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::vector<char>& buf = room.buf;
  z_stream z{};
  z.zalloc = ClientRoom::alloc;
  z.zfree = ClientRoom::release;
  z.opaque = &room;
  long blank = 0;
  char prev = 0;
  std::string& tail = room.tail;  // the last bytes seen, to find the end event
  // Counts event text.
  auto count = [&](const char* p, size_t n) {
    if (n == 0) return;
    const char* end = p + n;
    if (prev == '\n' && *p == '\n') ++blank;
    while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      const char* nl = static_cast<const char*>(hit);
      if (nl + 1 < end && nl[1] == '\n') ++blank;
      p = nl + 1;
    }
    prev = end[-1];
    size_t keep = std::min<size_t>(n, 4096);
    tail.append(end - keep, keep);
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  };
  bool inflating = false, inflateBroken = false;
  auto body = [&](const char* p, size_t n) {
    if (!c.gzip) return count(p, n);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !inflateBroken) {
      z.next_out = reinterpret_cast<Bytef*>(room.plain.data());
      z.avail_out = static_cast<uInt>(room.plain.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      count(room.plain.data(), room.plain.size() - z.avail_out);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) inflateBroken = true;
    }
  };
  // The header, then chunks: their sizes, data and line ends.
  std::string head;
  bool inHead = true, chunked = false, last = false;
  std::string sizeLine;
  size_t chunkLeft = 0;
  int crlfLeft = 0;
  while (!last) {
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got <= 0) break;
    c.bytes += got;
    const char* p = buf.data();
    const char* end = p + got;
    if (inHead) {
      head.append(p, static_cast<size_t>(got));
      size_t he = head.find("\r\n\r\n");
      if (he == std::string::npos) continue;
      std::string lower = head.substr(0, he);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
      c.gzip = lower.find("content-encoding: gzip") != std::string::npos;
      if (c.gzip) inflating = inflateInit2(&z, 31) == Z_OK;
      if (c.gzip && !inflating) break;
      p = end - (head.size() - he - 4);
      inHead = false;
    }
    while (p < end && !last) {
      if (!chunked) {
        body(p, static_cast<size_t>(end - p));
        p = end;
      } else if (crlfLeft > 0) {
        ++p;
        --crlfLeft;
      } else if (chunkLeft > 0) {
        size_t n = std::min(chunkLeft, static_cast<size_t>(end - p));
        body(p, n);
        p += n;
        chunkLeft -= n;
        if (chunkLeft == 0) crlfLeft = 2;
      } else {
        const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
        const char* nl = hit ? static_cast<const char*>(hit) : end;
        sizeLine.append(p, static_cast<size_t>(nl - p));
        p = nl;
        if (!hit) break;
        ++p;
        chunkLeft = std::strtoul(sizeLine.c_str(), nullptr, 16);
        sizeLine.clear();
        last = chunkLeft == 0;
      }
    }
  }
  ::close(fd);
  if (inflating) inflateEnd(&z);
  c.ended = !inflateBroken && tail.find("event: end\n") != std::string::npos;
  c.events = blank - (c.ended ? 1 : 0);  // not the end event
  c.cpu = threadCpu() - cpu0;
  return c;
}

// The floor under a follower's cost: the CPU the sending side spends on `bytes` written over
// loopback TCP in the workbench's take size (256 KiB) to a thread reading 64 KiB at a time,
// with nothing made or encoded. Best of three.
double bareSendCpu(long long bytes) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "bare send: no loopback socket\n");
      std::exit(1);
    }
    std::thread reader([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
      std::vector<char> buf(64 * 1024);
      while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
      }
      ::close(fd);
    });
    int fd = ::accept(lfd, nullptr, nullptr);
    std::vector<char> block(256 * 1024, 'x');
    double cpu0 = threadCpu();
    for (long long left = bytes; left > 0;) {
      ssize_t n = ::send(fd, block.data(), static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size()))), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= n;
    }
    double cpu = threadCpu() - cpu0;
    ::close(fd);
    reader.join();
    ::close(lfd);
    best = round == 0 ? cpu : std::min(best, cpu);
  }
  return best;
}

// Peak resident memory while `busy` is set, sampled every 5 ms.
struct PeakSampler {
  std::atomic<bool> stop{false};
  long peak = 0;
  std::thread t{[this] {
    while (!stop) {
      peak = std::max(peak, residentKB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }};
  long finish() {
    stop = true;
    t.join();
    return peak;
  }
};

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
  int followers = 50, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = std::atol(argv[i + 1]);
    if (a == "--lines")
      lines = v;
    else if (a == "--followers")
      followers = static_cast<int>(v);
    else if (a == "--runs")
      runs = v;
    else if (a == "--per-run")
      perRun = v;
    else if (a == "--rounds")
      rounds = std::max(1, static_cast<int>(v));
  }
  bool ok = true;

  // (a) One big run with one live follower, then (c) with many.
  double reference = 0;
  struct Followed {
    double seconds = 0, programCpu = 0;
    long peakKB = 0, baseKB = 0;
    bool allCounted = true;
    long minEvents = 0;
    long long minBytes = 0;  // the fewest bytes one follower received
    long long maxBytes = 0;  // the most
    int gzipped = 0;  // followers whose answer came compressed
  };
  bool measureReference = false;
  double piped = 0;  // the script piped into `cat` writing a file
  auto followedRun = [&](int followers, long joinAt) {
    Followed f;
    Server srv;
    srv.fx.addScript("big", "linux/big.sh", "linux", printer(lines));
    if (measureReference) {
      std::string script = (srv.fx.dataDir() / "scripts" / "linux" / "big.sh").string();
      auto t = Clock::now();
      if (std::system(("bash '" + script + "' > /dev/null").c_str()) != 0) std::exit(1);
      double took = secondsSince(t);
      reference = reference == 0 ? took : std::min(reference, took);
      // What any program that keeps a script's output costs it: a pipe read into a file.
      std::string copy = (srv.fx.dataDir() / "piped.out").string();
      t = Clock::now();
      if (std::system(("bash '" + script + "' | cat > '" + copy + "'").c_str()) != 0) std::exit(1);
      took = secondsSince(t);
      piped = piped == 0 ? took : std::min(piped, took);
      std::filesystem::remove(copy);
    }
    std::vector<ClientRoom> rooms(static_cast<size_t>(followers));
    f.baseKB = residentKB();
    PeakSampler sampler;
    double cpu0 = processCpu();
    auto t = Clock::now();
    std::string id = srv.start("big");
    if (joinAt > 0) {
      // The followers join a run that has already printed `joinAt` lines: they get its replay.
      auto l = srv.runner.Live(id);
      for (int i = 0; i < 60'000; ++i) {
        auto log = std::filesystem::file_size(srv.fx.dataDir() / "runs" / (id + ".log"));
        if (log >= static_cast<uintmax_t>(joinAt) * 100 || l->finished()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::vector<Counted> counts(static_cast<size_t>(followers));
    std::vector<std::thread> clients;
    for (int i = 0; i < followers; ++i)
      clients.emplace_back([&, i] { counts[static_cast<size_t>(i)] = countStream(srv.port(), "/api/runs/" + id + "/stream", rooms[static_cast<size_t>(i)]); });
    for (auto& c : clients) c.join();
    test::waitRun(srv.runner, id, std::chrono::minutes(5));
    f.seconds = secondsSince(t);
    double clientCpu = 0;
    for (const auto& c : counts) clientCpu += c.cpu;
    f.programCpu = processCpu() - cpu0 - clientCpu;
    f.peakKB = sampler.finish();
    bool complete = logComplete(srv.fx.store(), id, lines);
    long logLines = lines + 2;  // the start line and the end line
    f.minEvents = logLines;
    f.minBytes = counts.empty() ? 0 : counts.front().bytes;
    for (const auto& c : counts) {
      f.gzipped += c.gzip ? 1 : 0;
      f.maxBytes = std::max(f.maxBytes, c.bytes);
      // A follower that joined late gets the first 50,000 lines and everything after it joined.
      bool ok = c.ended && (joinAt > 0 ? c.events >= std::min<long>(logLines, 50'000) : c.events == logLines);
      f.allCounted = f.allCounted && ok;
      f.minEvents = std::min(f.minEvents, c.events);
      f.minBytes = std::min(f.minBytes, c.bytes);
    }
    ok = ok && complete && f.allCounted;
    if (!complete) std::printf("    log incomplete!\n");
    return f;
  };

  // Every figure is the best of the rounds (the peak memory the highest): the machine is
  // shared, and a round slowed by others says nothing about the program.
  auto best = [&](int n, long join, bool withReference) {
    Followed b;
    for (int r = 0; r < rounds; ++r) {
      measureReference = withReference;
      Followed f = followedRun(n, join);
      measureReference = false;
      if (r == 0) {
        b = f;
        continue;
      }
      b.seconds = std::min(b.seconds, f.seconds);
      b.programCpu = std::min(b.programCpu, f.programCpu);
      if (f.peakKB - f.baseKB > b.peakKB - b.baseKB) {
        b.peakKB = f.peakKB;
        b.baseKB = f.baseKB;
      }
      b.allCounted = b.allCounted && f.allCounted;
      b.minEvents = std::min(b.minEvents, f.minEvents);
      b.minBytes = std::min(b.minBytes, f.minBytes);
      b.maxBytes = std::max(b.maxBytes, f.maxBytes);
      b.gzipped = std::min(b.gzipped, f.gzipped);
    }
    return b;
  };
  Followed one = best(1, 0, true);
  std::printf("(a) %ld lines x 100 B, one live stream client (best of %d rounds)\n", lines, rounds);
  std::printf("    reference (output to /dev/null): %.3f s\n", reference);
  std::printf("    through the workbench:          %.3f s  (%.0f lines/s, %.1f MB/s)\n",
              one.seconds, static_cast<double>(lines) / one.seconds,
              static_cast<double>(lines) * 100 / one.seconds / 1e6);
  std::printf("    ratio workbench / reference:    %.2f\n", one.seconds / reference);
  std::printf("    the script piped into cat > file: %.3f s (%.2f of the reference); workbench / that: %.2f\n",
              piped, piped / reference, one.seconds / piped);
  std::printf("    stream client received %ld of %ld events (log: %ld lines): %s\n", one.minEvents,
              lines + 2, lines + 2, one.allCounted ? "all" : "LINES LOST");

  long joinAt = std::min(200'000L, lines / 5);
  Followed oneJoin = best(1, joinAt, false);
  Followed many = best(followers, joinAt, false);
  std::printf("(c) the same run, followers joining after %ld lines: 1 against %d\n", joinAt, followers);
  std::printf("    1 follower:   %.3f s, program CPU %.3f s, peak resident +%.1f MB\n", oneJoin.seconds,
              oneJoin.programCpu, (oneJoin.peakKB - oneJoin.baseKB) / 1024.0);
  std::printf("    %d followers: %.3f s, program CPU %.3f s, peak resident +%.1f MB; counts %s\n",
              followers, many.seconds, many.programCpu, (many.peakKB - many.baseKB) / 1024.0,
              many.allCounted ? "all complete" : "SOME SHORT");
  std::printf("    answers compressed (gzip asked by every client): %d of %d; bytes received per follower %.1f-%.1f MB\n",
              many.gzipped, followers, static_cast<double>(many.minBytes) / 1e6,
              static_cast<double>(many.maxBytes) / 1e6);
  std::printf("    ratio CPU %d followers / 1: %.2f\n", followers, many.programCpu / std::max(oneJoin.programCpu, 0.001));
  std::printf("    memory added by %d followers over 1: %.1f MB\n", followers,
              ((many.peakKB - many.baseKB) - (oneJoin.peakKB - oneJoin.baseKB)) / 1024.0);
  // What no program can go below when it sends every follower the plain bytes: each further
  // follower's bytes sent over loopback TCP (the single follower's stream is a plain one).
  double bare = bareSendCpu(oneJoin.minBytes);
  double floorCpu = oneJoin.programCpu + (followers - 1) * bare;
  std::printf("    bare loopback TCP send of one follower's plain %.1f MB: CPU %.3f s; floor for %d plain followers %.3f s\n",
              static_cast<double>(oneJoin.minBytes) / 1e6, bare, followers, floorCpu);
  std::printf("    ratio CPU %d followers / floor: %.2f\n", followers, many.programCpu / std::max(floorCpu, 0.001));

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
