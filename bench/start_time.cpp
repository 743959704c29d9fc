// Start-up of the executable, from the spawn to the first answer of GET /api/meta on loopback:
// into an empty data folder (the built-in library is seeded) and into the same folder again
// (already seeded), and the time of `-h` alone (flags parsed, libraries loaded, nothing else),
// each against the spawn of /bin/true measured in the same command (the floor of starting any
// process here). Medians of --rounds rounds (10).
// Usage: bench_start_time [--rounds N]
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

#include "support/app_process.h"
#include "support/http_call.h"
#include "support/temp_dir.h"

extern char** environ;

using namespace tess;
using Clock = std::chrono::steady_clock;

namespace {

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
                       home);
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

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);

  std::vector<double> floor, help, empty, seeded;
  for (int r = 0; r < rounds; ++r) {
    floor.push_back(timeExit({"/bin/true"}));
    help.push_back(timeExit({TESS_EXE, "-h"}));
    test::TempDir tmp;
    std::filesystem::path data = tmp.path() / "data";
    empty.push_back(timeStart(data, tmp.path()));
    seeded.push_back(timeStart(data, tmp.path()));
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
  std::printf("bench ok\n");
  return 0;
}
