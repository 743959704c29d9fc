// Start-up of the executable, from the spawn to the first answer of GET /api/meta on loopback:
// into an empty data folder (the built-in library is seeded) and into the same folder again
// (already seeded), and the time of `-h` alone (flags parsed, libraries loaded, nothing else),
// each against the spawn of /bin/true measured in the same command (the floor of starting any
// process here). Then the same first answer with a data folder holding a library of --scripts
// scripts (5,000; goal under 100 ms). Medians of --rounds rounds (10).
// Usage: bench_start_time [--rounds N] [--scripts N]
// (TESS_EXE in the environment names another executable to measure than the one built here.)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "store/records.h"
#include "support/app_process.h"
#include "support/http_call.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace tess;
using Clock = std::chrono::steady_clock;

namespace {

std::string exePath() {
  const char* e = std::getenv("TESS_EXE");
  return e && *e ? e : TESS_EXE;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Spawns `argv` with its output sent nowhere and waits for its end; milliseconds.
double timeExit(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "spawn %s failed\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double ms = msSince(t);
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

// Starts the program on `data` and returns the milliseconds to its first answer.
double timeStart(const std::filesystem::path& data, const std::filesystem::path& home) {
  int port = test::freeLoopbackPort();
  auto t = Clock::now();
  test::AppProcess app({"-open=false", "-no-tray", "-addr", "127.0.0.1:" + std::to_string(port),
                        "-data", data.string()},
                       home, exePath());
  double ms = -1;
  for (int i = 0; i < 20'000; ++i) {  // at most about 20 s
    auto r = test::httpRequest(port, "GET", "/api/meta");
    if (r.ok() && r->status == 200) {
      ms = msSince(t);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  app.signal(SIGTERM);
  app.wait(std::chrono::seconds(10));
  if (ms < 0) {
    std::fprintf(stderr, "no answer: %s\n", app.err().c_str());
    std::exit(1);
  }
  return ms;
}

// A data folder with a library of `n` scripts (catalog.json and every script's file), varied
// like a real library; the program loads it as it is, since a folder with a catalog is never
// seeded.
void writeLibrary(const std::filesystem::path& data, int n) {
  static const char* kApps[] = {"redis", "oracle", "dameng", "linux", "windows", "network",
                                "database", "middleware", "container", "backup", "general"};
  static const char* kCats[] = {"deploy", "test", "diagnose", "switch", "monitor", "uninstall", "tool"};
  static const char* kRisks[] = {"readonly", "change", "destructive"};
  Catalog cat;
  for (int i = 0; i < n; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%05d", i);
    Script s;
    bool windows = i % 5 == 1;
    s.app = kApps[i % 11];
    s.id = std::string("gen-") + tag;
    s.name = std::string("巡检任务-") + tag;
    s.file = "gen/" + s.app + "/check_" + tag + (windows ? ".ps1" : ".sh");
    s.os = windows ? "windows" : "linux";
    s.category = kCats[i % 7];
    s.risk = kRisks[i % 3];
    s.desc = "对 " + s.app + " 节点执行巡检，输出检查结果与建议（第 " + std::to_string(i % 97) + " 组）。";
    s.usage = (windows ? ".\\check_" : "bash check_") + std::string(tag) + " --node db-" + std::to_string(i % 8);
    s.params = {{"NODE", "db-" + std::to_string(i % 8), "目标节点", false},
                {"LIMIT", std::to_string(10 + i % 90), "阈值", false}};
    s.files = {s.file};
    std::filesystem::path f = data / "scripts" / s.file;
    std::filesystem::create_directories(f.parent_path());
    test::writeText(f, windows ? "Write-Output ok\n" : "#!/usr/bin/env bash\necho ok\n");
    cat.scripts.push_back(std::move(s));
  }
  test::writeText(data / "catalog.json", dumpJson(toJson(cat), JsonStyle::Indented));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  int scripts = 5000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--scripts") scripts = std::atoi(argv[i + 1]);
  }

  std::vector<double> floor, help, empty, seeded, large;
  test::TempDir libTmp;
  std::filesystem::path libData = libTmp.path() / "data";
  writeLibrary(libData, scripts);
  for (int r = 0; r < rounds; ++r) {
    floor.push_back(timeExit({"/bin/true"}));
    help.push_back(timeExit({exePath(), "-h"}));
    test::TempDir tmp;
    std::filesystem::path data = tmp.path() / "data";
    empty.push_back(timeStart(data, tmp.path()));
    seeded.push_back(timeStart(data, tmp.path()));
    large.push_back(timeStart(libData, libTmp.path()));
  }
  double ref = std::max(median(floor), 0.001);
  std::printf("start-up, median of %d rounds\n", rounds);
  std::printf("  reference: spawn of /bin/true      %7.2f ms\n", ref);
  std::printf("  -h alone                          %7.2f ms  ratio %.1f\n", median(help),
              median(help) / ref);
  std::printf("  first answer, empty data folder   %7.2f ms  ratio %.1f  (goal under 50 ms)\n",
              median(empty), median(empty) / ref);
  std::printf("  first answer, seeded data folder  %7.2f ms  ratio %.1f\n", median(seeded),
              median(seeded) / ref);
  char label[64];
  std::snprintf(label, sizeof label, "first answer, %d scripts", scripts);
  std::printf("  %-33s %7.2f ms  ratio %.1f  (goal under 100 ms)\n", label, median(large),
              median(large) / ref);
  std::printf("bench ok\n");
  return 0;
}
