// The update endpoints over loopback HTTP against a real static update source. The swap runs
// on a stand-in executable in a temporary folder, never on this test program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/log.h"
#include "support/api_server.h"
#include "support/http_test_server.h"
#include "support/static_file_server.h"
#include "support/temp_dir.h"
#include "update/update_source.h"

namespace tess {
namespace {

using namespace std::chrono_literals;
using test::ApiReply;

// Lowercase hex of the SHA-256 of the bytes, computed with EVP_Digest. The digest is 32 bytes, so
// the result is 64 characters. Manifests put it in their sha256 field.
std::string sha256Hex(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    // buf holds two hex digits plus the terminator.
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Collects log lines for one test.
class LogCapture {
 public:
  // Installs a log sink that appends each line plus "\n" under the mutex, since apply logs from
  // background work as well as from request threads.
  LogCapture() {
    setLogSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      text_ += line + "\n";
    });
  }
  // Resets the sink to an empty function so later log lines no longer reach this object.
  ~LogCapture() { setLogSink({}); }
  // Returns a copy taken under the lock, so the caller can search it while logging goes on.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class UpdateApi : public ::testing::Test {
 protected:
  // Serves site_ over HTTP as the update source and writes a shell script at exe() for the swap to
  // work on. Restart and exit are redirected to the fixture, and the source is set with
  // surrounding blanks, which InfoAndSource checks are trimmed.
  void SetUp() override {
    auto s = test::StaticFileServer::start(site_.path());
    ASSERT_TRUE(s.ok()) << s.error().message;
    site = std::move(s.value());
    // The swap works on this stand-in, never on the test program itself.
    test::writeText(exe(), "#!/bin/sh\necho old\n");
    // The swap renames and replaces whatever exePath returns, so pointing it at exe() keeps this
    // test binary untouched.
    srv.api().update.restart.exePath = [this]() -> Result<std::filesystem::path> { return exe(); };
    // The data argument holds a blank. ExeSwapStartsTheSuccessorAndExits checks the successor's
    // argument line.
    srv.api().update.restart.restartArgs = {"-addr=127.0.0.1:9", "-data=/d with blank"};
    // Instead of ending the process, exit only records that the server asked to exit.
    srv.api().exit = [this] { exited = true; };
    ASSERT_EQ(
        srv.call("POST", "/api/update/source", Json{{"url", " " + site->url("/") + " "}}).status,
        200);
  }
  // Waits for background apply work, so no swap or restart is still running when the fixture's
  // folders are removed.
  void TearDown() override { srv.api().background.wait(); }

  // The program file lies in a folder whose name contains a blank.
  std::filesystem::path exe() const { return bin_ / "app"; }
  // Folder where downloaded releases are staged. The refusal tests expect it to be left empty.
  std::filesystem::path upgradeDir() { return srv.dataDir() / "upgrade"; }
  // Publishes `release` under `name` with a manifest that names it, plus `extra` keys.
  void publish(const std::string& version, const std::string& name, const std::string& release,
               Json extra = Json::object()) {
    // Writes the release file, then latest.json naming it with its version and hash. The extra
    // keys are merged last and can override these. Each call replaces the previous latest.json.
    test::writeText(site_ / name, release);
    Json m{{"version", version}, {"file", name}, {"sha256", sha256Hex(release)}};
    m.update(extra);
    test::writeText(site_ / "latest.json", m.dump());
  }

  // Members are destroyed in reverse order, so srv shuts down before the static site and the
  // temporary folders it uses go away.
  test::TempDir site_;
  test::TempDir binDir_;
  std::filesystem::path bin_ = binDir_ / "bin dir";
  std::unique_ptr<test::StaticFileServer> site;
  test::ApiServer srv{&test::emptySeed()};
  // Atomic because the exit hook can be called from background apply work while the test thread
  // reads it.
  std::atomic<bool> exited{false};
};

TEST_F(UpdateApi, InfoAndSource) {
  ApiReply info = srv.call("GET", "/api/update");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.json["custom"], true);
  // The blanks given in SetUp were trimmed before saving.
  EXPECT_EQ(info.json["source"], site->url("/")) << "saved without the blanks";
  EXPECT_EQ(info.json["builtin"], builtinSource());
  EXPECT_EQ(info.json["version"], "1.4.8");

  // A wrong scheme, no host, no scheme, and a blank inside the host are all refused with the same
  // message.
  for (const char* bad : {"ftp://h/x", "http://", "releases", "https:// h"}) {
    ApiReply r = srv.call("POST", "/api/update/source", Json{{"url", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json["error"], "升级源需为 http(s) 地址，留空则恢复内置源") << bad;
  }
  EXPECT_EQ(srv.store().Config().updateSource, site->url("/"))
      << "a refused address changes nothing";
  // A non-string url is refused as well.
  EXPECT_EQ(srv.call("POST", "/api/update/source", Json{{"url", 5}}).status, 400);

  // An address of only blanks restores the built-in source. The reply's keys come in sorted order.
  ApiReply back = srv.call("POST", "/api/update/source", Json{{"url", "  "}});
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body,
            "{\"custom\":false,\"ok\":true,\"source\":" + Json(builtinSource()).dump() + "}\n");
  info = srv.call("GET", "/api/update");
  EXPECT_EQ(info.json["custom"], false);
  EXPECT_EQ(info.json["source"], builtinSource());
}

TEST_F(UpdateApi, CheckReportsTheManifest) {
  publish("1.5.0", "Tessaline-1.5.0", "new", {{"notes", "修复"}, {"releasedAt", "2025-03-01"}});
  ApiReply r = srv.call("POST", "/api/update/check");
  ASSERT_EQ(r.status, 200) << r.body;
  // With no kind in the manifest, "exe" is reported. url is the source plus the file name, and
  // manifest is the source plus "latest.json".
  Json want{{"available", true},
            {"current", "1.4.8"},
            {"kind", "exe"},
            {"latest", "1.5.0"},
            {"manifest", site->url("/latest.json")},
            {"notes", "修复"},
            {"releasedAt", "2025-03-01"},
            {"sha256", sha256Hex("new")},
            {"source", site->url("/")},
            {"url", site->url("/Tessaline-1.5.0")}};
  EXPECT_EQ(r.body, want.dump() + "\n");

  // None of these counts as newer than 1.4.8: the same version, the same with a trailing ".0", an
  // older one, and a suffixed pre-release of the same version.
  for (const char* v : {"1.4.8", "1.4.8.0", "1.4.7", "1.4.8-beta"}) {
    publish(v, "x", "x");
    r = srv.call("POST", "/api/update/check");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["available"], false) << v;
  }
  // A manifest naming another app is refused with 502, not treated as an update.
  test::writeText(site_ / "latest.json", R"({"version":"1.5.0","app":"other","file":"x"})");
  r = srv.call("POST", "/api/update/check");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json["error"], "清单 app 标识不匹配：other");
}

TEST_F(UpdateApi, ApplyRefusalsLeaveNothingBehind) {
  publish("1.4.8", "Tessaline-1.4.8", "same");
  // The version check comes first, so nothing is downloaded for an equal version.
  ApiReply r = srv.call("POST", "/api/update/apply");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json["error"], "已是最新版本，无需升级");

  // The cases cover a file the site lacks (download 404), a manifest without sha256 (treated as a
  // checksum failure), a wrong hash, and a version holding "/" and "..", which is refused before
  // it can become part of a path.
  struct Case {
    Json manifest;
    int status;
    std::string error;
  } cases[] = {
      {{{"version", "1.5.0"}, {"file", "gone.bin"}, {"sha256", sha256Hex("x")}},
       502,
       "下载返回 404"},
      {{{"version", "1.5.0"}, {"file", "rel.bin"}}, 502, "SHA256 校验失败，包可能损坏或被篡改"},
      {{{"version", "1.5.0"}, {"file", "rel.bin"}, {"sha256", sha256Hex("other")}},
       502,
       "SHA256 校验失败，包可能损坏或被篡改"},
      {{{"version", "2.0/../../../../x"}, {"file", "rel.bin"}, {"sha256", sha256Hex("release")}},
       502,
       "清单 version "
       "字段不合法：\"2.0/../../../../x\"（只能由字母、数字、“.”、“-”、“_”组成，且不能含“..”）"},
  };
  // Written once. Every case that names rel.bin downloads the same bytes.
  test::writeText(site_ / "rel.bin", "release");
  for (const auto& c : cases) {
    test::writeText(site_ / "latest.json", c.manifest.dump());
    r = srv.call("POST", "/api/update/apply");
    EXPECT_EQ(r.status, c.status) << c.manifest.dump();
    EXPECT_EQ(r.json["error"], c.error) << c.manifest.dump();
    // Each refusal leaves nothing under the upgrade folder.
    EXPECT_TRUE(test::filesBelow(upgradeDir()).empty()) << c.manifest.dump();
  }
  EXPECT_EQ(test::readText(exe()), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(exited);
}

TEST_F(UpdateApi, OneApplyAtATime) {
  // A download that takes two seconds and then fails its check.
  auto slow = test::HttpTestServer::start();
  ASSERT_TRUE(slow.ok()) << slow.error().message;
  test::writeText(site_ / "latest.json", Json{{"version", "1.5.0"},
                                              {"url", (*slow)->url("/trickle/40")},
                                              {"sha256", std::string(64, 'a')}}
                                             .dump());
  ApiReply first;
  std::thread t([&] { first = srv.call("POST", "/api/update/apply"); });
  // 600 ms lets the first apply get into its slow download before the second one arrives.
  std::this_thread::sleep_for(600ms);
  ApiReply second = srv.call("POST", "/api/update/apply");
  t.join();
  // While one apply is running, another is refused with 409 rather than queued.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["error"], "已有升级正在进行，请稍候再试");
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.json["error"], "SHA256 校验失败，包可能损坏或被篡改");
  // Once the first has ended, the next apply runs.
  publish("1.4.8", "x", "x");
  EXPECT_EQ(srv.call("POST", "/api/update/apply").status, 400);
}

TEST_F(UpdateApi, SetupStartsTheVerifiedInstaller) {
  auto marker = binDir_ / "installer-ran";
  // Written aside and renamed, so the marker appears whole or not at all.
  std::string installer = "#!/bin/sh\necho \"$#:$(pwd)\" > '" + marker.string() +
                          ".part' && mv '" + marker.string() + ".part' '" + marker.string() +
                          "'\n";
  // The installer writes its argument count and working directory into the marker.
  test::writeText(site_ / "setup.sh", installer);
  // The address wins over the file, which names nothing.
  test::writeText(site_ / "latest.json", Json{{"version", "1.5.0"},
                                              {"kind", "setup"},
                                              {"file", "missing.sh"},
                                              {"url", site->url("/setup.sh")},
                                              {"sha256", sha256Hex(installer)}}
                                             .dump());
  // kind "setup" runs the downloaded file as an installer instead of swapping the program.
  ApiReply r = srv.call("POST", "/api/update/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"mode\":\"setup\",\"ok\":true,\"version\":\"1.5.0\"}\n");
  // Polls up to 600 times every 50 ms (about 30 s). readText gives "<missing>" while the marker
  // does not exist yet.
  for (int i = 0; i < 600 && test::readText(marker) == "<missing>"; ++i)
    std::this_thread::sleep_for(50ms);
  // "0:" means the installer got no arguments and ran in the upgrade folder.
  EXPECT_EQ(test::readText(marker), "0:" + upgradeDir().string() + "\n");
  // The installer is kept under a name built from the version with "-setup".
  auto installed = upgradeDir() / "Tessaline-1.5.0-setup";
  EXPECT_EQ(test::readText(installed), installer) << "the installer stays in upgrade";
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  // Only the permission bits are compared: the installer must be executable (0755).
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(test::readText(exe()), "#!/bin/sh\necho old\n") << "the program itself stays";
  EXPECT_FALSE(exited);
}

TEST_F(UpdateApi, ExeSwapStartsTheSuccessorAndExits) {
  LogCapture log;
  auto marker = binDir_ / "successor";
  // The successor records its pid, working directory and arguments, then execs sleep 30 so that it
  // is still alive when its descriptors are inspected.
  std::string release =
      "#!/bin/sh\necho \"$$|$(pwd)|$*\" > '" + marker.string() + ".part' && mv '" +
      marker.string() + ".part' '" + marker.string() + "'\nexec sleep 30\n";
  publish("1.5.0", "Tessaline-1.5.0", release);
  // A listening socket of this process without close-on-exec: not even that may pass on.
  int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(leaky, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(leaky, 1), 0);
  ApiReply r = srv.call("POST", "/api/update/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"mode\":\"exe\",\"ok\":true,\"version\":\"1.5.0\"}\n");
  // The swap and the start of the successor happen after the reply, in background work.
  srv.api().background.wait();

  // The successor runs on its own: its marker may still be on the way.
  for (int i = 0; i < 600 && test::readText(marker) == "<missing>"; ++i)
    std::this_thread::sleep_for(50ms);
  std::string seen = test::readText(marker);
  // atol reads the leading pid and stops at the first "|".
  long pid = std::atol(seen.c_str());
  ASSERT_GT(pid, 0) << seen;
  // The successor holds none of our sockets: it must be able to bind the port we let go of.
  std::vector<std::string> sockets;
  std::error_code ec;
  // Lists /proc/<pid>/fd and keeps every descriptor whose link target starts with "socket:". ec
  // swallows errors, for example if the process has already gone.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (auto target = std::filesystem::read_symlink(fd.path(), ec);
        target.string().rfind("socket:", 0) == 0)
      sockets.push_back(fd.path().filename().string() + " " + target.string());
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::close(leaky);
  // gtest evaluates the streamed message only on failure, so front() is called only when the list
  // is not empty.
  EXPECT_TRUE(sockets.empty()) << sockets.front();
  EXPECT_TRUE(exited);
  // The successor runs in the program's folder, with -open=false first and then the configured
  // restart arguments in order.
  EXPECT_EQ(seen.substr(seen.find('|')),
            "|" + bin_.string() + "|-open=false -addr=127.0.0.1:9 -data=/d with blank\n");
  EXPECT_EQ(test::readText(exe()), release);
  // The previous program is kept beside the new one with ".old" appended.
  EXPECT_EQ(test::readText(exe().string() + ".old"), "#!/bin/sh\necho old\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The downloaded release was moved out of the upgrade folder, not copied.
  EXPECT_TRUE(test::filesBelow(upgradeDir()).empty());
  EXPECT_NE(log.text().find("已升级到 1.5.0，重启中\n"), std::string::npos) << log.text();
}

TEST_F(UpdateApi, SuccessorThatEndsAtOnceIsRolledBack) {
  LogCapture log;
  // A stale ".old" from an earlier swap must not block the rename or survive the rollback.
  test::writeText(exe().string() + ".old", "stale leftover");
  // The new program exits with status 3 at once, which counts as a failed start.
  publish("1.5.0", "Tessaline-1.5.0", "#!/bin/sh\nexit 3\n");
  ApiReply r = srv.call("POST", "/api/update/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  srv.api().background.wait();

  EXPECT_FALSE(exited);
  // The rollback brings the old program back and removes ".old", the stale one included.
  EXPECT_EQ(test::readText(exe()), "#!/bin/sh\necho old\n");
  EXPECT_FALSE(std::filesystem::exists(exe().string() + ".old"));
  EXPECT_NE(log.text().find("升级拉起新进程失败: 新进程启动后随即退出（exit status 3）\n"),
            std::string::npos)
      << log.text();
  // The success line is never logged for a rolled-back swap.
  EXPECT_EQ(log.text().find("已升级到"), std::string::npos) << log.text();
  // The program goes on and may apply again.
  publish("1.4.8", "x", "x");
  // After a rollback, apply is not blocked: it reaches the version check.
  EXPECT_EQ(srv.call("POST", "/api/update/apply").status, 400);
}

TEST_F(UpdateApi, MissingExecutableStopsBeforeAnythingMoves) {
  LogCapture log;
  // With the program file gone, the rename in the background swap fails.
  std::filesystem::remove(exe());
  publish("1.5.0", "Tessaline-1.5.0", "#!/bin/sh\nexit 0\n");
  // The reply still says 200, because the rename happens after it.
  ASSERT_EQ(srv.call("POST", "/api/update/apply").status, 200);
  srv.api().background.wait();
  EXPECT_FALSE(exited);
  EXPECT_NE(log.text().find("升级改名失败: "), std::string::npos) << log.text();
  // The download stays in the upgrade folder, since the swap stopped before moving it.
  EXPECT_EQ(test::filesBelow(upgradeDir()), std::set<std::string>{"Tessaline-1.5.0"});
}

}  // namespace
}  // namespace tess
