// The Runner test fixture: recording executors, a store with scripts, hosts and services, and
// a clock that stands still.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exec/runner.h"
#include "support/run_fixture.h"

namespace tess {

// Executors that record which one ran and then run `body`.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  std::function<ExecResult(const ExecCall&)> body = [](const ExecCall&) {
    return ExecResult::exited(0);
  };

  Executor as(const std::string& name) {
    return [this, name](const ExecCall& c) {
      {
        std::lock_guard lock(mu);
        calls.push_back(name);
      }
      return body(c);
    };
  }
  Executors all() { return Executors{as("api"), as("local"), as("winrm"), as("ssh")}; }
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.addScript("lx", "linux/a.sh", "linux", "echo a\n");
    fx.addScript("win", "windows/a.ps1", "windows", "Write-Output a\n");
    fx.addScript("api", "general/check.api.json", "linux", "{}");
    fx.addScript("api-win", "general/win.api.json", "windows", "{}");
    fx.addScript("svc", "linux/svc.sh", "linux", "echo s\n", {"web", "db"});
    fx.addHost("h-lin", "web1", "linux");
    fx.addHost("h-win", "win1", "windows");
    fx.addHost("h-winssh", "win2", "windows", "ssh");
    fx.addService("web", "shop", "http", "10.0.0.5", 8080, "api");
    fx.addService("db", "pg", "tcp", "db1", 5432);
  }

  Runner& runner() {
    if (!runner_)
      runner_ = std::make_unique<Runner>(fx.store(), RunnerOptions{clock, rec.all(), "linux"});
    return *runner_;
  }

  tess::Run startAndWait(RunRequest req) {
    auto run = runner().Start(std::move(req));
    EXPECT_TRUE(run.ok()) << run.error().message;
    if (!run.ok()) return {};
    return test::waitRun(runner(), run->id);
  }

  // The status runs.json holds for `id`, waiting a little for it to become `want`. The file is
  // read as it is: opening a second store on the folder would tidy away the temporary file of
  // a write still under way.
  std::string savedStatus(const std::string& id, const std::string& want) {
    std::string got;
    for (int i = 0; i < 250; ++i) {
      got = "<missing>";
      auto saved = parseJson(test::readText(fx.dataDir() / "runs.json"));
      if (saved.ok() && saved->is_array())
        for (const auto& r : *saved)
          if (r.value("id", "") == id) got = r.value("status", "");
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  test::RunFixture fx;
  Recorder rec;
  // A clock that stands still unless a test sets its own: end lines read "耗时=0s" however busy
  // the machine is.
  std::function<Time()> clock = [t0 = Time::now()] { return t0; };
  std::unique_ptr<Runner> runner_;
};

}  // namespace tess
