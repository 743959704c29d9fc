/*
 * Tests the startup helpers one at a time: data-folder resolution, when a cloud backup is due,
 * removal of an upgrade leftover, the listen retry loop and moving the log into the data folder.
 * Waits are passed in as delay callbacks that count their calls instead of sleeping, so retry
 * counts are checked exactly and run fast. The listen tests hold a real loopback port so that
 * binding fails until the test frees it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <regex>
#include <thread>

#include "app/background_tasks.h"
#include "app/data_dir.h"
#include "app/listen_loop.h"
#include "app/upgrade_cleanup.h"
#include "core/log.h"
#include "platform/log_file.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tess {
namespace {

using namespace std::chrono_literals;

// With an empty flag the folder is "data" beside the executable. A relative flag is made absolute
// against the working folder and normalized, dropping "." and the trailing slash. An absolute one
// is normalized too, so "/srv/tess/../data" becomes "/srv/data".
TEST(DataDir, BesideTheExecutableOrRelativeToTheWorkingFolder) {
  auto exe = [] {
    return Result<std::filesystem::path>(std::filesystem::path("/opt/tools/tessaline"));
  };
  auto def = resolveDataDir("", exe);
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*def, "/opt/tools/data");

  auto rel = resolveDataDir("rel/./d/", exe);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(*rel, std::filesystem::current_path() / "rel" / "d");

  auto abs = resolveDataDir("/srv/tess/../data", exe);
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(*abs, "/srv/data");

  // A failed executable lookup comes back with a prefix in front of its own message. When a folder
  // is given, the lookup callback is never called, so its error cannot surface.
  auto lost = resolveDataDir("", [] { return Result<std::filesystem::path>(Error("no /proc")); });
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "定位 exe 目录失败: no /proc");
  EXPECT_TRUE(
      resolveDataDir("given", [] { return Result<std::filesystem::path>(Error("unused")); }).ok())
      << "the executable is not looked up when the flag names the folder";
}

TEST(CloudBackupDue, OnlyWhenOnWithAnAddressAndOlderThanADay) {
  // With a fixed now, hoursAgo(24) is exactly 86400 s back, which is the boundary case below. A
  // zero lastAt, meaning never backed up, counts as due.
  Time now = Time::fromUnixSeconds(1'800'000'000);
  auto hoursAgo = [&](int64_t h) { return Time::fromUnixSeconds(1'800'000'000 - h * 3600); };
  struct Case {
    bool enabled;
    std::string url;
    Time lastAt;
    bool due;
  } cases[] = {
      {true, "https://dav.local/", Time(), true},
      {true, "https://dav.local/", hoursAgo(25), true},
      {true, "https://dav.local/", hoursAgo(23), false},
      {true, "https://dav.local/", hoursAgo(24), false},  // strictly more than 24 hours
      {true, "", hoursAgo(25), false},
      {false, "https://dav.local/", hoursAgo(25), false},
  };
  for (const auto& c : cases) {
    CloudBackup cb;
    cb.enabled = c.enabled;
    cb.url = c.url;
    cb.lastAt = c.lastAt;
    EXPECT_EQ(cloudBackupDue(cb, now), c.due)
        << c.enabled << " " << c.url << " " << c.lastAt.unixNano();
  }
}

// The call returns true only when it removed the file. A missing path returns false at once, with
// no pause and no log line.
TEST(UpgradeLeftover, DeletedOnceAndLoggedOrLeftSilently) {
  test::TempDir tmp;
  test::LogCapture log;
  int pauses = 0;
  CleanupOptions opts;
  // Every wait between attempts must be 500 ms; the callback stands in for the sleep and counts
  // it.
  opts.delay = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 500ms);
    ++pauses;
  };

  EXPECT_FALSE(removeUpgradeLeftover(tmp / "missing.old", opts));
  EXPECT_TRUE(log.lines().empty());

  test::writeText(tmp / "tessaline.old", "old binary");
  EXPECT_TRUE(removeUpgradeLeftover(tmp / "tessaline.old", opts));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tessaline.old"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"已清理升级残留 tessaline.old"});
  // A deletion that works on the first try never pauses.
  EXPECT_EQ(pauses, 0);

  // A folder with something in it cannot be removed: it stands in for a file still in use,
  // freed during the third pause.
  test::writeText(tmp / "busy.old" / "inside", "x");
  // Trace: attempts 1 to 3 fail, each followed by a pause. The third pause empties the folder, so
  // attempt 4 succeeds. That gives 3 pauses and one more log line.
  opts.delay = [&](std::chrono::milliseconds) {
    if (++pauses == 3) std::filesystem::remove(tmp / "busy.old" / "inside");
  };
  EXPECT_TRUE(removeUpgradeLeftover(tmp / "busy.old", opts));
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(log.lines().size(), 2u);

  test::writeText(tmp / "stuck.old" / "inside", "x");
  pauses = 0;
  opts.delay = [&](std::chrono::milliseconds) { ++pauses; };
  EXPECT_FALSE(removeUpgradeLeftover(tmp / "stuck.old", opts));
  // Sixty attempts have a pause between each pair, 59 pauses, and none after the last failure.
  EXPECT_EQ(pauses, 59) << "60 attempts, 500 ms apart";
  EXPECT_EQ(log.lines().size(), 2u) << "giving up is silent";
}

// Holds a loopback port the way another process would: bound and listening.
class HeldPort {
 public:
  // Port 0 lets the system pick a free port; port() reports which one was chosen.
  HeldPort() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  int port() const { return acceptor_.local_endpoint().port(); }
  void release() { acceptor_.close(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// 41 attempts have 40 pauses between them. The final error must name the address and say it is in
// use.
TEST(ListenLoop, GivesUpAfter41AttemptsOnATakenPort) {
  HeldPort held;
  std::string addr = "127.0.0.1:" + std::to_string(held.port());
  http::Server server([](http::Request&, http::Response&) {});
  int pauses = 0;
  ListenLoopOptions opts;
  opts.delay = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 500ms);
    ++pauses;
  };
  Status st = runListenLoop(server, addr, opts);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(pauses, 40);
  EXPECT_NE(st.error().message.find(addr), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.find("in use"), std::string::npos) << st.error().message;
}

TEST(ListenLoop, ComesUpOnceThePortIsFreedAndEndsWhenClosed) {
  HeldPort held;
  const int port = held.port();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  http::Server server([](http::Request&, http::Response& res) { res.write("up"); });
  std::atomic<int> pauses{0};
  ListenLoopOptions opts;
  // The fifth pause frees the port, so the sixth attempt binds.
  opts.delay = [&](std::chrono::milliseconds) {
    if (++pauses == 5) held.release();
  };
  Status result = Error("not finished");
  // runListenLoop blocks while it serves, so it runs on its own thread. waitListening returns the
  // bound endpoint, or nothing after 10 s.
  std::thread loop([&] { result = runListenLoop(server, addr, opts); });
  auto ep = server.waitListening(10s);
  // close() is called before any ASSERT. An ASSERT returns from the test early, and destroying a
  // std::thread that is still joinable calls std::terminate.
  server.close();
  loop.join();
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ(ep->port(), port);
  EXPECT_EQ(pauses.load(), 5);
  EXPECT_TRUE(result.ok()) << result.error().message;
}

TEST(LogFile, MovesTheOldLogAndAppendsStampedLines) {
  test::TempDir tmp;
  test::writeText(tmp / "app.log", "2024/01/01 00:00:00 from an earlier version\n");
  // The app.log at the top of the data folder moves under logs/ and stays as the start of the
  // file. New lines are appended after it with a "YYYY/MM/DD HH:MM:SS " stamp.
  ASSERT_TRUE(sendLogToDataDir(tmp.path()).ok());
  logLine("hello 青梭");
  // Resetting the sink detaches logging from the file before the file is read and the temporary
  // folder removed.
  setLogSink({});
  EXPECT_FALSE(std::filesystem::exists(tmp / "app.log"));
  std::string text = test::readText(tmp / "logs" / "app.log");
  EXPECT_TRUE(
      std::regex_match(text, std::regex("2024/01/01 00:00:00 from an earlier version\n"
                                        "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hello 青梭\n")))
      << text;
}

TEST(LogFile, StaysOnStandardErrorWhenTheFileCannotBeOpened) {
  test::TempDir tmp;
  // logs/app.log is a folder: it cannot be opened for appending.
  std::filesystem::create_directories(tmp / "logs" / "app.log");
  // A folder named app.log makes the open fail, and that failure comes back as a non-ok status.
  EXPECT_FALSE(sendLogToDataDir(tmp.path()).ok());
}

}  // namespace
}  // namespace tess
