/*
 * Runs the built program as a separate process through AppProcess in a temporary folder, talks to
 * it over loopback HTTP, and checks its exit status, standard output, standard error and log file.
 * The cases are: serving and then a clean SIGTERM shutdown, waiting while another program holds
 * the port, command-line errors and -h, and a data path that cannot be a folder.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "support/app_process.h"
#include "support/http_call.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

// Polls GET /api/meta until it answers 200; the body, or nothing after `limit`.
std::optional<std::string> waitForMeta(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Failed requests are expected until the server listens, so they are retried every 50 ms rather
  // than treated as errors.
  while (std::chrono::steady_clock::now() < end) {
    auto r = test::httpRequest(port, "GET", "/api/meta");
    if (r.ok() && r->status == 200) return r->body;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(App, ServesThenEndsCleanlyOnSigterm) {
  test::TempDir tmp;
  int port = test::freeLoopbackPort();
  auto data = tmp / "data";
  test::AppProcess app(
      {"-addr", "127.0.0.1:" + std::to_string(port), "-data", data.string(), "-open=false"},
      tmp.path());
  auto meta = waitForMeta(port, 20s);
  // On a timeout, the process's standard error is printed to show why startup failed.
  ASSERT_TRUE(meta.has_value()) << app.err();
  // The body is compared exactly, trailing newline included, so any change to the meta fields, the
  // name or the version must update this string.
  EXPECT_EQ(*meta,
            "{\"dataDir\":\"" + data.string() +
                "\",\"localOS\":\"linux\",\"name\":\"Tessaline 青梭\",\"version\":\"1.4.8\"}\n");
  auto page = test::httpRequest(port, "GET", "/");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  app.signal(SIGTERM);
  auto status = app.wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  // Status 0 after SIGTERM means the program shut itself down rather than being killed by the
  // signal.
  EXPECT_EQ(*status, 0);
  std::string log = test::readText(data / "logs" / "app.log");
  EXPECT_NE(log.find("Tessaline 青梭已启动: http://127.0.0.1:" + std::to_string(port) +
                     "  (数据目录: " + data.string() + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" 进程退出\n"), std::string::npos) << log;
  // The whole log file must match standard output, not just contain the lines checked above.
  EXPECT_EQ(log, app.out()) << "standard output carries the same lines";
}

TEST(App, WaitsForAPortHeldByAnotherProgram) {
  test::TempDir tmp;
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and the open acceptor keeps it occupied so the
  // program finds it taken.
  boost::asio::ip::tcp::acceptor holder(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  int port = holder.local_endpoint().port();
  test::AppProcess app({"-addr", "127.0.0.1:" + std::to_string(port), "-data",
                        (tmp / "data").string(), "-open=false", "-no-tray"},
                       tmp.path());
  std::this_thread::sleep_for(2s);
  // wait(0ms) returns no status while the process still runs, so this checks the program kept
  // waiting for the port instead of exiting.
  EXPECT_FALSE(app.wait(0ms).has_value()) << "gave up while the port was held: " << app.err();
  holder.close();
  auto meta = waitForMeta(port, 10s);
  EXPECT_TRUE(meta.has_value()) << app.err();
  app.signal(SIGTERM);
  auto status = app.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // Waiting for a held port must not be reported on either stream as a listen failure.
  EXPECT_EQ(app.err().find("监听"), std::string::npos) << app.err();
  EXPECT_EQ(app.out().find("监听失败"), std::string::npos) << app.out();
}

TEST(App, CommandLineErrorsAndHelp) {
  test::TempDir tmp;
  test::AppProcess bad({"-bogus"}, tmp.path());
  auto status = bad.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  // An unknown flag exits with status 2 and prints the error followed by the usage text, which
  // includes the browser flag's default.
  EXPECT_EQ(bad.err().rfind("flag provided but not defined: -bogus\nUsage of ", 0), 0u)
      << bad.err();
  EXPECT_NE(bad.err().find("启动后打开浏览器 (default true)"), std::string::npos);

  test::AppProcess help({"-h"}, tmp.path() / "help");
  status = help.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(help.err().find("-no-tray"), std::string::npos);
  // -h must exit with status 0 before the data folder is created.
  EXPECT_FALSE(std::filesystem::exists(tmp / "data")) << "nothing is opened for -h";
}

TEST(App, UnusableDataFolderIsFatal) {
  test::TempDir tmp;
  // A regular file stands where the data folder should go, so initialization fails with status 1
  // and the stderr message checked below.
  test::writeText(tmp / "file", "not a folder");
  test::AppProcess app({"-addr", "127.0.0.1:" + std::to_string(test::freeLoopbackPort()), "-data",
                        (tmp / "file").string(), "-open=false"},
                       tmp.path());
  auto status = app.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(app.err().rfind("初始化数据目录失败: ", 0), 0u) << app.err();
}

}  // namespace
}  // namespace tess
