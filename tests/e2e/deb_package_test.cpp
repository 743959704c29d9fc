// The Debian package: built by cpack from this build, installed with dpkg, started from
// /usr/bin with its data in the user's XDG data folder, and removed without leftovers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/app_process.h"
#include "support/http_call.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command (fixed text built by the test), its standard output and error merged.
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// dpkg with `args`, again for up to a minute while another dpkg or apt holds its lock.
Ran dpkg(const std::string& args) {
  Ran r;
  for (int attempt = 0; attempt < 60; ++attempt) {
    r = run("dpkg " + args);
    if (r.status == 0 || r.output.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  return r;
}

TEST(DebPackage, InstallsRunsFromUsrBinAndRemovesCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the package with dpkg -i";
  if (fs::exists("/usr/bin/tessaline") && run("dpkg -S /usr/bin/tessaline").status != 0)
    GTEST_SKIP() << "/usr/bin/tessaline belongs to no package here; not replacing it";

  // One package of this name per machine: runs from other build folders wait their turn. The
  // lock lives in root's own /run, where no other account can put a file of the same name.
  int lock = ::open("/run/tessaline-deb-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};

  test::TempDir tmp;
  Ran packed = run("cd " + quoted(TESS_BINARY_DIR) + " && cpack -G DEB -B " + quoted(tmp / "pkg"));
  ASSERT_EQ(packed.status, 0) << packed.output;
  fs::path deb = tmp / "pkg" / "tessaline_1.4.8_amd64.deb";
  ASSERT_TRUE(fs::exists(deb)) << packed.output;

  Ran contents = run("dpkg-deb -c " + quoted(deb));
  for (const char* file : {"./usr/bin/tessaline", "./usr/share/applications/tessaline.desktop",
                           "./usr/share/icons/hicolor/scalable/apps/tessaline.svg"})
    EXPECT_NE(contents.output.find(file), std::string::npos) << file << "\n" << contents.output;

  // The program in the package is stripped: no symbol table, no debug information.
  fs::path unpacked = tmp / "unpacked";
  Ran extracted = run("dpkg-deb -x " + quoted(deb) + " " + quoted(unpacked));
  ASSERT_EQ(extracted.status, 0) << extracted.output;
  Ran sections = run("readelf -S -W " + quoted(unpacked / "usr/bin/tessaline"));
  ASSERT_EQ(sections.status, 0) << sections.output;
  EXPECT_EQ(sections.output.find(".debug_info"), std::string::npos) << sections.output;
  EXPECT_EQ(sections.output.find(".symtab"), std::string::npos) << sections.output;

  Ran installed = dpkg("-i " + quoted(deb));
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(fs::exists("/usr/bin/tessaline"));

  {
    // The program finds its data folder through XDG_DATA_HOME, which the child inherits.
    fs::path xdg = tmp / "xdg";
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    int port = test::freeLoopbackPort();
    test::AppProcess app({"-open=false", "-addr", "127.0.0.1:" + std::to_string(port)}, tmp.path(),
                         "/usr/bin/tessaline");
    ::unsetenv("XDG_DATA_HOME");
    std::optional<test::HttpReply> meta;
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !meta && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      auto r = test::httpRequest(port, "GET", "/api/meta");
      if (r.ok() && r->status == 200) meta = *r;
    }
    ASSERT_TRUE(meta.has_value()) << app.err();
    fs::path data = xdg / "tessaline";
    EXPECT_NE(meta->body.find("\"dataDir\":\"" + data.string() + "\""), std::string::npos)
        << meta->body;
    EXPECT_NE(meta->body.find("\"version\":\"1.4.8\""), std::string::npos) << meta->body;
    EXPECT_NE(app.err().find("exe 目录不可写（/usr/bin），数据目录改用 " + data.string()),
              std::string::npos)
        << app.err();
    EXPECT_TRUE(fs::exists(data / "catalog.json"));
    app.signal(SIGTERM);
    auto status = app.wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0);
  }

  Ran removed = dpkg("-r tessaline");
  EXPECT_EQ(removed.status, 0) << removed.output;
  for (const char* gone :
       {"/usr/bin/tessaline", "/usr/bin/data", "/usr/share/applications/tessaline.desktop",
        "/usr/share/icons/hicolor/scalable/apps/tessaline.svg"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  Ran status = run("dpkg-query -W -f='${Status}' tessaline");
  EXPECT_EQ(status.output.find("install ok installed"), std::string::npos) << status.output;
}

}  // namespace
}  // namespace tess
