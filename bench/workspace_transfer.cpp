// Workspace package speed, as ratios against Info-ZIP on the same data folder in the same
// command: a workspace holding --mb MB of run logs and scripts is
//   (a) exported through GET /api/workspace/export over loopback HTTP (and, to tell the HTTP
//       share apart, straight into a sink that only counts), against `zip -q -r -6` of the
//       same folders and record files;
//   (b) imported through POST /api/workspace/import over loopback HTTP, against `unzip -q`
//       of Info-ZIP's package into an empty folder.
// The best of --rounds rounds counts. A ratio below 1 means this program was faster.
// Usage: bench_workspace_transfer [--mb N] [--rounds N] [--threads N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <string>
#include <thread>

#include "store/store.h"
#include "support/api_server.h"
#include "support/http_call.h"
#include "support/temp_dir.h"
#include "support/zip_files.h"
#include "transfer/workspace_package.h"

using namespace tess;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Log lines as runs write them: time stamps, node names, counters and hex ids, so that they
// compress about as well as real run output.
std::string logText(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"INFO",     "WARN",    "replicated", "checkpoint",
                                 "archived", "lsn",     "took",       "waiting for",
                                 "standby",  "primary", "[结束]",     "ok"};
  std::string out;
  out.reserve(bytes + 200);
  char buf[160];
  auto next = [&rng] { return static_cast<unsigned>(rng()); };
  while (out.size() < bytes) {
    std::snprintf(buf, sizeof buf,
                  "2026/12/%02u %02u:%02u:%02u [db-node-%u] %s %s=0x%08X seq=%u %s %ums\n",
                  next() % 28 + 1, next() % 24, next() % 60, next() % 60, next() % 8, kWords[next() % 12],
                  kWords[next() % 12], next(), next() % 1000000,
                  kWords[next() % 12], next() % 5000);
    out += buf;
  }
  return out;
}

void fill(Store& store, size_t totalBytes) {
  std::mt19937 rng(42);
  fs::path dir = store.Dir();
  // About 85% run logs (a few large, many small), the rest scripts.
  size_t logBytes = totalBytes * 85 / 100;
  size_t written = 0;
  for (int i = 0; written < logBytes; ++i) {
    size_t n = i % 10 == 0 ? 2'000'000 : 150'000;
    n = std::min(n, logBytes - written);
    test::writeText(dir / "runs" / ("run-" + std::to_string(1000 + i) + ".log"), logText(rng, n));
    written += n;
  }
  size_t scriptBytes = totalBytes - logBytes;
  for (int i = 0; scriptBytes > 0; ++i) {
    size_t n = std::min<size_t>(12'000, scriptBytes);
    tess::Script s;
    s.id = "sc-" + std::to_string(i);
    s.name = s.id;
    s.file = "ops/" + std::to_string(i % 8) + "/s" + std::to_string(i) + ".sh";
    s.os = "linux";
    s.lang = "bash";
    std::string body = "#!/usr/bin/env bash\nset -euo pipefail\n" + logText(rng, n);
    if (!store.UpsertScript(body, s).ok()) std::exit(1);
    scriptBytes -= n;
  }
}

struct Best {
  double secs = 1e9;
  void add(double s) { secs = std::min(secs, s); }
};

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 50;
  int rounds = 3;
  unsigned threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--mb") mb = std::stoul(argv[i + 1]);
    if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    if (a == "--threads") threads = static_cast<unsigned>(std::stoul(argv[i + 1]));
  }
  test::ApiServer srv(&test::emptySeed());
  fill(srv.store(), mb * 1'000'000);
  fs::path data = srv.dataDir();
  test::TempDir tmp;
  fs::path refZip = tmp / "ref.zip";
  std::string files = "catalog.json scripts docs runs revisions";
  for (const char* f :
       {"hosts.json", "services.json", "runs.json", "schedules.json", "config.json"})
    if (fs::exists(data / f)) files += std::string(" ") + f;
  if (fs::exists(data / "logs")) files += " logs";

  Best ourHttp, ourSink, refExport, ourImport, refImport;
  std::string pkg;
  size_t sinkBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    Clock::time_point t = Clock::now();
    auto reply = test::httpRequest(srv.port(), "GET", "/api/workspace/export");
    ourHttp.add(secondsSince(t));
    if (!reply.ok() || reply->status != 200) {
      std::fprintf(stderr, "export failed\n");
      return 1;
    }
    pkg = std::move(reply->body);

    sinkBytes = 0;
    t = Clock::now();
    Status st = exportWorkspace(
        srv.store(),
        [&](std::string_view b) {
          sinkBytes += b.size();
          return Status{};
        },
        ZipWriterOptions{6, threads});
    ourSink.add(secondsSince(t));
    if (!st.ok()) return 1;

    fs::remove(refZip);
    t = Clock::now();
    auto [rc, out] =
        test::runShell("cd " + data.string() + " && zip -q -r -6 " + refZip.string() + " " + files);
    refExport.add(secondsSince(t));
    if (rc != 0) {
      std::fprintf(stderr, "zip failed: %s\n", out.c_str());
      return 1;
    }

    // Each import replaces the files the step before wrote; flushed first, they are replaced
    // as a workspace kept on disk is, not while the disk is still taking them in. The same
    // goes for the reference below.
    ::sync();
    t = Clock::now();
    auto imp = test::httpRequest(srv.port(), "POST", "/api/workspace/import",
                                 {{"Content-Type", "application/zip"}}, pkg);
    ourImport.add(secondsSince(t));
    if (!imp.ok() || imp->status != 200) {
      std::fprintf(stderr, "import failed: %s\n",
                   imp.ok() ? imp->body.c_str() : imp.error().message.c_str());
      return 1;
    }

    // The replaced workspace is removed after the answer: the reference waits for that, so
    // that the removal does not share the disk with it.
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      bool left = false;
      for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with(".import-")) left = true;
      if (!left) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    fs::path dest = tmp / "unzipped";
    fs::remove_all(dest);
    ::sync();
    t = Clock::now();
    auto [urc, uout] = test::runShell("unzip -q -o " + refZip.string() + " -d " + dest.string());
    refImport.add(secondsSince(t));
    if (urc != 0) {
      std::fprintf(stderr, "unzip failed: %s\n", uout.c_str());
      return 1;
    }
  }
  WorkspaceInfo info = srv.store().Info();
  std::printf("workspace: %.1f MB in files, package %.1f MB (zip -6: %.1f MB), best of %d rounds\n",
              info.bytes / 1e6, pkg.size() / 1e6, fs::file_size(refZip) / 1e6, rounds);
  std::printf("export over HTTP   %.3fs  zip -r -6 %.3fs  ratio %.2f\n", ourHttp.secs,
              refExport.secs, ourHttp.secs / refExport.secs);
  std::printf("export into a sink %.3fs  zip -r -6 %.3fs  ratio %.2f (%zu bytes)\n", ourSink.secs,
              refExport.secs, ourSink.secs / refExport.secs, sinkBytes);
  std::printf("import over HTTP   %.3fs  unzip     %.3fs  ratio %.2f\n", ourImport.secs,
              refImport.secs, ourImport.secs / refImport.secs);
  return 0;
}
