// The self-update of the real program: a copy of the built executable in a temporary folder
// updates itself from a static update source on loopback to `tessaline_next` (the same program
// reporting a later version) and comes back on the same address and data directory.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/json.h"
#include "support/app_process.h"
#include "support/http_call.h"
#include "support/static_file_server.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

// Hashes with OpenSSL's one-shot EVP digest and writes each of the n digest bytes as two lowercase
// hex digits, so SHA-256's 32 bytes give 64 characters; it both fills latest.json's checksum and
// compares executables byte for byte.
std::string sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two hex digits plus the NUL that snprintf always writes.
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// GET /api/meta until `done` accepts its body; the last body seen.
std::string pollMeta(int port, std::chrono::milliseconds limit,
                     const std::function<bool(const Json&)>& done) {
  // Only a 200 answer replaces `last`, so the result is the newest 200 body even when `done`
  // rejected it, and empty if the program never answered with 200 before the limit.
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    auto r = test::httpRequest(port, "GET", "/api/meta");
    if (r.ok() && r->status == 200) {
      last = r->body;
      auto j = parseJson(r->body);
      if (j.ok() && done(*j)) return last;
    }
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// Checks once more after the deadline, so a condition that turned true during the last 100 ms
// sleep still counts.
bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// A process that is neither gone nor a zombie waiting for a parent to reap it.
bool alive(pid_t pid) {
  // A stat text of `<missing>` counts as a process that is gone.
  std::string stat = test::readText("/proc/" + std::to_string(pid) + "/stat");
  if (stat == "<missing>") return false;
  // The state letter sits two characters after the last ')' (a space, then the letter); searching
  // from the right copes with a ')' inside the command name, and text without ')' is taken as
  // alive.
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) != "Z";
}

// The processes whose executable is `exe`: the successor is not our child, so it is found here.
std::vector<pid_t> processesOf(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A link that cannot be read sets `ec` and is skipped; a match needs the exact path the copy
    // was started from.
    auto target = std::filesystem::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe && alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> commandLine(pid_t pid) {
  std::string raw = test::readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  // Splits on NUL; a trailing NUL ends the loop with start == size, so no empty last argument is
  // added.
  for (size_t start = 0; start < raw.size();) {
    size_t nul = raw.find('\0', start);
    if (nul == std::string::npos) nul = raw.size();
    out.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// Ends whatever still runs from the temporary executable when the test is over.
struct ProcessSweep {
  std::filesystem::path exe;
  ~ProcessSweep() {
    // SIGTERM first, up to five seconds to end, then SIGKILL for whatever remains; this runs even
    // when an assertion ended the test early.
    for (pid_t pid : processesOf(exe)) ::kill(pid, SIGTERM);
    waitFor(5s, [&] { return processesOf(exe).empty(); });
    for (pid_t pid : processesOf(exe)) ::kill(pid, SIGKILL);
  }
};

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Never the build's own executable: a copy in the temporary folder is replaced.
    std::filesystem::create_directories(exe.parent_path());
    // The temporary folder is new for each test, so the copy never meets an existing file.
    std::filesystem::copy_file(TESS_EXE, exe);
    auto s = test::StaticFileServer::start(tmp / "site");
    ASSERT_TRUE(s.ok()) << s.error().message;
    site = std::move(s.value());
  }
  // The manifest names the release by a path relative to the site root and carries the SHA-256 of
  // exactly the bytes written.
  void publish(const std::string& version, const std::string& release) {
    test::writeText(tmp / "site/release.bin", release);
    test::writeText(
        tmp / "site/latest.json",
        Json{{"version", version}, {"file", "release.bin"}, {"sha256", sha256Hex(release)}}.dump());
  }
  // Starts the copy on a non-default address and data directory, without tray, and points it
  // at the test's update source.
  std::unique_ptr<test::AppProcess> start() {
    auto app = std::make_unique<test::AppProcess>(
        std::vector<std::string>{"-addr", addr(), "-data", data.string(), "-open=false",
                                 "-no-tray"},
        tmp / "home", exe);
    // Any 200 answer is accepted here; this only waits until the copy is listening.
    std::string meta = pollMeta(port, 20s, [](const Json&) { return true; });
    EXPECT_FALSE(meta.empty()) << app->err();
    auto r = test::httpRequest(port, "POST", "/api/update/source",
                               {{"Content-Type", "application/json"}},
                               Json{{"url", site->url("/")}}.dump());
    EXPECT_TRUE(r.ok() && r->status == 200);
    return app;
  }
  // The successor must come back on this same string, so it is also what the successor's argument
  // check expects.
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  test::TempDir tmp;
  std::filesystem::path exe = tmp / "bin/tessaline";
  std::filesystem::path data = tmp / "work data";
  int port = test::freeLoopbackPort();
  std::unique_ptr<test::StaticFileServer> site;
  // Members are built in declaration order and destroyed in reverse, so `exe` and `data` can use
  // `tmp`, and the sweep ends the processes before the site server stops and the temporary folder
  // goes.
  ProcessSweep sweep{exe};
};

TEST_F(SelfUpdate, ReplacesItselfAndComesBackOnTheSameAddressAndData) {
  std::string next = test::readText(TESS_NEXT_EXE);
  publish(TESS_NEXT_VERSION, next);
  auto app = start();
  auto svc =
      test::httpRequest(port, "POST", "/api/services", {{"Content-Type", "application/json"}},
                        R"({"name":"keep me","protocol":"http","host":"127.0.0.1","port":1})");
  ASSERT_TRUE(svc.ok());
  ASSERT_EQ(svc->status, 200) << svc->body;

  auto r = test::httpRequest(port, "POST", "/api/update/apply");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;
  // Adjacent string literals join with the version macro; the expected body includes the trailing
  // newline.
  EXPECT_EQ(r->body, "{\"mode\":\"exe\",\"ok\":true,\"version\":\"" TESS_NEXT_VERSION "\"}\n");

  // The old process must exit by itself with status 0 within 20 s.
  auto status = app->wait(20s);
  ASSERT_TRUE(status.has_value()) << "the old process is still running: " << app->out();
  EXPECT_EQ(*status, 0);
  // The successor is not our child, so only polling the same port shows it has come up with the
  // new version.
  std::string meta = pollMeta(
      port, 30s, [](const Json& j) { return j.value("version", "") == TESS_NEXT_VERSION; });
  auto j = parseJson(meta);
  ASSERT_TRUE(j.ok() && j->value("version", "") == TESS_NEXT_VERSION)
      << "no new version on " << addr() << ": " << meta << "\n"
      << test::readText(data / "logs/app.log");
  EXPECT_EQ(j->value("dataDir", ""), data.string());

  EXPECT_EQ(sha256Hex(test::readText(exe)), sha256Hex(next)) << "the new executable is in place";
  EXPECT_TRUE(waitFor(10s, [&] { return !std::filesystem::exists(exe.string() + ".old"); }))
      << "the old executable was not cleaned up";
  auto services = test::httpRequest(port, "GET", "/api/services");
  ASSERT_TRUE(services.ok());
  EXPECT_NE(services->body.find("\"keep me\""), std::string::npos) << services->body;

  auto successors = processesOf(exe);
  ASSERT_EQ(successors.size(), 1u);
  // argv[0] is dropped; the successor gets its flags in the "-name=value" form with -open=false
  // first.
  std::vector<std::string> args = commandLine(successors[0]);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"-open=false", "-addr=" + addr(), "-data=" + data.string(),
                                      "-no-tray"}));

  std::string log = test::readText(data / "logs/app.log");
  // The log must show the upgrade-and-restart line, the removal of tessaline.old, and the old
  // process's exit line.
  EXPECT_NE(log.find("已升级到 " TESS_NEXT_VERSION "，重启中\n"), std::string::npos) << log;
  EXPECT_NE(log.find("已清理升级残留 tessaline.old\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" 进程退出\n"), std::string::npos)
      << "the old process ended normally: " << log;
}

TEST_F(SelfUpdate, AReleaseThatEndsAtOnceLeavesTheOldProgramRunning) {
  // A release that is a shell script exiting with status 3.
  publish("9.0.0", "#!/bin/sh\nexit 3\n");
  std::string before = sha256Hex(test::readText(exe));
  auto app = start();
  auto r = test::httpRequest(port, "POST", "/api/update/apply");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 200) << r->body;

  auto logFile = data / "logs/app.log";
  // Waits for the log line reporting that launching the new process failed.
  EXPECT_TRUE(waitFor(15s, [&] {
    return test::readText(logFile).find("升级拉起新进程失败") != std::string::npos;
  })) << test::readText(logFile);
  // A zero wait reports no exit status while the process is still running.
  EXPECT_FALSE(app->wait(0ms).has_value()) << "the old program ended";
  std::string meta =
      pollMeta(port, 5s, [](const Json& j) { return j.value("version", "") == "1.4.8"; });
  EXPECT_NE(meta.find("\"version\":\"1.4.8\""), std::string::npos) << meta;
  EXPECT_EQ(sha256Hex(test::readText(exe)), before) << "the old executable is back in place";
  EXPECT_FALSE(std::filesystem::exists(exe.string() + ".old"));
  // No success line may be logged for a rolled-back update.
  EXPECT_EQ(test::readText(logFile).find("已升级到"), std::string::npos);
}

}  // namespace
}  // namespace tess
