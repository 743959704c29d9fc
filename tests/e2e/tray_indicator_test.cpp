// The Linux notification-area icon against a real indicator host: an X server (Xvfb), a
// session bus (dbus-daemon) and a StatusNotifierWatcher (tests/fixtures/sni_watcher.py) that
// records the item, reads its title and clicks its menu through dbusmenu.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/app_process.h"
#include "support/temp_dir.h"

// posix_spawn is handed an explicit environment, and Spawned builds it by copying the parent's
// entries from this array.
extern char** environ;

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process of the test with extra environment entries and its output in a file; killed and
// reaped when it goes away.
class Spawned {
 public:
  // The environment is the parent's entries minus any whose key matches an entry of env, followed
  // by env itself. With env {"DISPLAY=:185"}, the parent's "DISPLAY=:0" is dropped and ":185" is
  // the only DISPLAY the child sees.
  Spawned(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& out)
      : out_(out) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& x : env)
        replaced |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
      if (!replaced) envStore.push_back(entry);
    }
    // The given entries go after the filtered parent ones, so each of their keys is defined once.
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    // posix_spawn takes non-const char pointers. The strings in args and envStore stay alive until
    // the spawn below has returned.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads stdin from /dev/null, so it never waits on the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to a fresh file that output() and waitFor() read back. O_TRUNC empties a file
    // left by an earlier process with the same path.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr is duplicated from stdout, so both streams land in the one file in the order they
    // were written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals, whatever mask the test runner has, so a SIGTERM
    // from signal() is delivered. The mask takes effect only with the flag set on the next line.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // On failure pid_ is -1 and started() answers false.
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The child is killed and reaped only if wait() has not already reaped it. Once reaped, its pid
  // may belong to another process.
  ~Spawned() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The signal goes to the pid without reaping it. Call wait() afterwards to collect the status.
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status (-1 for a signal) once it ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    // The loop polls with WNOHANG every 20 ms and checks the deadline only after a poll, so even a
    // zero limit polls once. Once status_ is set, later calls return it without calling waitpid.
    for (auto end = std::chrono::steady_clock::now() + limit; !status_;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // A child ended by a signal has no exit code, so it is recorded as -1.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // The whole file is read on each call, so every check sees everything written so far.
  std::string output() const { return test::readText(out_); }
  // Waits until the output holds `text`.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    // The output is re-read every 50 ms until text appears. The answer is false once limit has
    // passed.
    for (auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
      if (output().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  pid_t pid_ = -1;
  // This stays empty until wait() has reaped the child. The destructor reads it to avoid killing a
  // reaped pid.
  std::optional<int> status_;
  fs::path out_;
};

// An X server and a session bus with an indicator host, all of the test's own.
class IndicatorDesktop : public ::testing::Test {
 protected:
  // The test is skipped rather than failed when the tools or the indicator library are missing.
  // dlopen only checks that the library can be loaded and closes it again at once.
  void SetUp() override {
    for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon"})
      if (!fs::exists(tool))
        GTEST_SKIP() << tool << " missing (packages xvfb, dbus; scripts/setup.sh)";
    void* lib = ::dlopen("libayatana-appindicator3.so.1", RTLD_LAZY);
    if (!lib) GTEST_SKIP() << "libayatana-appindicator3-1 missing (scripts/setup.sh)";
    ::dlclose(lib);
    // A display number nobody uses: its socket does not exist.
    for (display_ = 40 + ::getpid() % 200;
         fs::exists("/tmp/.X11-unix/X" + std::to_string(display_));)
      ++display_;
    // Display :N is derived as 40 + pid % 200 and then raised past any existing socket; pid 12345
    // gives 40 + 145 = 185. The bus socket and config folder live in the test's own folder, and an
    // empty WAYLAND_DISPLAY replaces any inherited one.
    env_ = {"DISPLAY=:" + std::to_string(display_),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_ / "bus").string(),
            "XDG_CONFIG_HOME=" + (tmp_ / "config").string(), "WAYLAND_DISPLAY="};
    // With TCP turned off, the server listens only on its socket under /tmp/.X11-unix, which SetUp
    // polls for.
    xvfb_ = std::make_unique<Spawned>(
        std::vector<std::string>{"/usr/bin/Xvfb", ":" + std::to_string(display_), "-nolisten",
                                 "tcp"},
        env_, tmp_ / "xvfb.out");
    // With --nofork, the spawned pid is the daemon itself, so killing it ends the bus.
    bus_ = std::make_unique<Spawned>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                 "--address=unix:path=" + (tmp_ / "bus").string()},
        env_, tmp_ / "bus.out");
    // This waits up to 10 s for both sockets. Only the bus socket is asserted afterwards; a
    // missing X socket shows up later in the program's output.
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !(fs::exists("/tmp/.X11-unix/X" + std::to_string(display_)) && fs::exists(tmp_ / "bus")) &&
         std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(tmp_ / "bus")) << bus_->output();
  }

  // This starts the indicator host with extra arguments and waits up to 10 s for its "ready" line.
  // EXPECT is used so that a slow start still yields the process and its output.
  std::unique_ptr<Spawned> watcher(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"/usr/bin/python3",
                                  TESS_SOURCE_DIR "/tests/fixtures/sni_watcher.py"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto w = std::make_unique<Spawned>(args, env_, tmp_ / "watcher.out");
    EXPECT_TRUE(w->waitFor("ready", 10s)) << w->output();
    return w;
  }

  // The program listens on the given loopback port and keeps its data in the test's folder. It
  // inherits env_, so it finds the private display and bus.
  std::unique_ptr<Spawned> app(int port) {
    return std::make_unique<Spawned>(std::vector<std::string>{TESS_EXE, "-open=false", "-addr",
                                                              "127.0.0.1:" + std::to_string(port),
                                                              "-data", (tmp_ / "data").string()},
                                     env_, tmp_ / "app.out");
  }

  test::TempDir tmp_;
  int display_ = 0;
  std::vector<std::string> env_;
  // Declared after tmp_, so they end before their folder goes.
  std::unique_ptr<Spawned> xvfb_, bus_;
};

// The watcher is told to click the menu entry given after --click. Nothing else ends the program
// here.
TEST_F(IndicatorDesktop, MenuExitEndsTheProgramAndTheTitleCarriesTheAddress) {
  auto host = watcher({"--click", "退出"});
  int port = test::freeLoopbackPort();
  auto tess = app(port);
  // No signal is sent, so a status within 20 s means the menu click ended the program.
  auto status = tess->wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << tess->output() << host->output();
  EXPECT_EQ(*status, 0) << tess->output();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  std::string out = tess->output();
  // The leading space and the trailing newline make each find match a whole log message.
  EXPECT_NE(out.find(" 托盘图标就绪: " + url + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 托盘菜单退出\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 进程退出\n"), std::string::npos) << out;
  // The host prints the click once the program's answer arrived, which may be just after the
  // program ended.
  EXPECT_TRUE(host->waitFor("clicked 退出", 10s)) << host->output();
  std::string seen = host->output();
  EXPECT_NE(seen.find("registered "), std::string::npos) << seen;
  // The title the host read must end in the program's address.
  EXPECT_NE(seen.find("title Tessaline 青梭 " + url + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("clicked 退出"), std::string::npos) << seen;
}

// Unlike the first test, the program is ended by SIGTERM while its tray loop runs.
TEST_F(IndicatorDesktop, SignalFromAnotherThreadEndsTheTrayLoop) {
  auto host = watcher({});
  auto tess = app(test::freeLoopbackPort());
  // The test waits for registration so that the signal arrives after the icon is up.
  ASSERT_TRUE(host->waitFor("registered ", 20s)) << tess->output() << host->output();
  tess->signal(SIGTERM);
  auto status = tess->wait(10s);
  ASSERT_TRUE(status.has_value()) << "the tray loop did not end\n" << tess->output();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(tess->output().find(" 进程退出\n"), std::string::npos) << tess->output();
}

TEST_F(IndicatorDesktop, WithoutAHostTheProgramRunsWithoutAnIcon) {
  // The session has a display and a bus but nothing that shows indicators.
  auto tess = app(test::freeLoopbackPort());
  ASSERT_TRUE(tess->waitFor("已启动", 20s)) << tess->output();
  // The pause gives a late ready line time to appear before the check that it is absent.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tess->output().find("托盘图标就绪"), std::string::npos) << tess->output();
  tess->signal(SIGTERM);
  auto status = tess->wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace tess
