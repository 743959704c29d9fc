#include "app/shell.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <openssl/crypto.h>
#endif

#include "api/api.h"
#include "app/background_tasks.h"
#include "app/data_dir.h"
#include "app/flags.h"
#include "app/listen_loop.h"
#include "app/upgrade_cleanup.h"
#include "cloud/cloud_mgr.h"
#include "core/detached_thread.h"
#include "core/log.h"
#include "platform/log_file.h"
#include "core/thread_guard.h"
#include "core/version.h"
#include "exec/runner.h"
#include "http/server.h"
#include "platform/desktop.h"
#include "store/store.h"

namespace tess {
namespace {

// The exit operation: closes the server, ends the tray loop and releases the main thread's
// wait. Any thread may call it, any number of times, also before the server exists.
class ExitGate {
 public:
  void exit() {
    http::Server* server;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      server = server_;
      cv_.notify_all();
    }
    if (server) server->close();
    quitTray();
  }

  void attach(http::Server* server) {
    bool done;
    {
      std::lock_guard lock(mu_);
      server_ = server;
      done = done_;
    }
    if (done) server->close();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  http::Server* server_ = nullptr;
};

// How long the end of the program, and a restore from the cloud, wait for the runs to stop
// and record their end.
constexpr std::chrono::seconds kStopRuns{5};

int fatal(const std::string& message) {
  fatalBox(message);
  logLine(message);
  return 1;
}

}  // namespace

int runShell(const std::vector<std::string>& argv) {
#ifdef _WIN32
  // The crypto library, linked statically, hears of no thread's end by itself on Windows: the
  // state it keeps for each thread that used it (error queue, random generators) would stay
  // behind, for every connection and run. Nothing for a thread that never used it.
  setDetachedThreadExitHook(OPENSSL_thread_stop);
#endif
  // Lives until the process ends: signal and handler threads may still reach it.
  auto* gate = new ExitGate;
  watchExitSignals([gate](const char* name) {
    logLine(std::string("收到信号 ") + name + "，退出");
    gate->exit();
  });

  std::string program = argv.empty() ? "tessaline" : argv[0];
  FlagParse parsed = parseFlags(
      std::vector<std::string>(argv.empty() ? argv.end() : argv.begin() + 1, argv.end()));
  if (parsed.outcome == FlagOutcome::Help) {
    std::fputs(usageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagOutcome::Bad) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usageText(program).c_str());
    return 2;
  }
  const Flags flags = parsed.flags;
  // Idle connections, runs and their pipes all take descriptors; the usual soft limit of 1024
  // runs out long before the system's hard limit does.
  const uint64_t fileLimit = raiseOpenFileLimit();

  auto dir = resolveDataDir(flags.data, exePath);
  if (!dir.ok()) return fatal(dir.error().message);
  auto opened = newStore(*dir);
  if (!opened.ok()) return fatal("初始化数据目录失败: " + opened.error().message);
  // Owned for the life of the process; the process ends without tearing it down.
  Store& store = *opened.value().release();
  (void)sendLogToDataDir(*dir);

  auto* api = new API(store);
  // Lives as long as the process: finished runs stay reachable for their replay.
  api->runner = new Runner(store);
  // Lives as long as the process, like the store whose changes it hears. A restore stops the
  // runs as an import does, so that no run writes a log into a folder being replaced.
  api->cloud =
      newCloudManager(store, [runner = api->runner] { runner->StopAll(kStopRuns); }).release();
  store.SetOnChange([cloud = api->cloud] { cloud->Trigger(); });
  startCloudBackup(*api);
  startHostProbe(*api);
  startScheduleTicker(*api);
  if (auto exe = exePath(); exe.ok()) {
    // Appended to the path itself: a path made again from its text would lose a folder name
    // that is not ASCII on Windows.
    std::filesystem::path leftover = *exe;
    leftover += ".old";
    startDetachedThread([leftover] {
      guardThread("upgrade leftover removal", [&] { removeUpgradeLeftover(leftover); });
    });
  }

  const std::string url = "http://" + flags.addr;
  auto* server =
      new http::Server([router = api->Routes()](http::Request& req, http::Response& res) {
        router.serve(req, res);
      });
  api->exit = [gate] { gate->exit(); };
  // The successor a self-update starts comes back on the same address, data directory and
  // tray mode. Its working folder is the executable's, so the data directory goes absolute.
  std::vector<std::string> again{"-addr=" + flags.addr};
  if (!flags.data.empty()) again.push_back("-data=" + dir->string());
  if (flags.noTray) again.push_back("-no-tray");
  api->update.restart.restartArgs = std::move(again);
  server->setMaxConnections(http::connectionCapFor(fileLimit));
  server->setAfterLargeBody(returnFreedMemory);
  gate->attach(server);

  startDetachedThread([server, addr = flags.addr] {
    Status st = Error("http: server stopped by an unexpected error");
    guardThread("http: listen", [&] { st = runListenLoop(*server, addr); });
    if (st.ok()) return;
    // Logged before the box, which waits for a click that may never come.
    logLine("监听失败: " + st.error().message);
    flushLog();
    fatalBox("监听 " + addr + " 失败（端口可能被占用）: " + st.error().message);
    std::_Exit(1);
  });
  logLine(std::string(kDisplayName) + "已启动: " + url + "  (数据目录: " + dir->string() + ")");

  // Ending the program stops serving first, then cancels the runs still going so that no
  // child outlives it and every record ends "canceled". The tray may call this from its own
  // thread (a session that ends), the main thread calls it after the tray or the wait; the
  // second caller waits for the first to finish.
  auto stopping = std::make_shared<std::once_flag>();
  auto stopServing = [stopping, server, runner = api->runner] {
    std::call_once(*stopping, [&] {
      server->close();
      if (int left = runner->Shutdown(kStopRuns); left > 0)
        logLine("退出时仍有 " + std::to_string(left) + " 个执行未结束");
      // A session that ends may end the process as soon as this returns.
      flushLog();
    });
  };

  if (flags.open) openBrowser(url);
  if (flags.noTray || !hasTray())
    gate->wait();
  else
    runTray(url, stopServing);
  stopServing();
  logLine("进程退出");
  return 0;
}

}  // namespace tess
