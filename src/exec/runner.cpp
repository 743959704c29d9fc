#include "exec/runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "core/ids.h"
#include "exec/host_settings.h"
#include "platform/data_protection.h"
#include "platform/desktop.h"
#include "platform/file_io.h"
#include "platform/utf8_paths.h"
#include "store/catalog.h"
#include "store/secret_params.h"
#include "store/service_env.h"
#include "store/store.h"

namespace tess {
namespace {

constexpr size_t kLogBuffer = 64 * 1024;
constexpr const char* kClosingMessage = "程序正在退出，不再开始新的执行";

}  // namespace

Runner::Runner(Store& store, RunnerOptions opts)
    : store_(store),
      clock_(opts.clock ? std::move(opts.clock) : [] { return Time::Now(); }),
      exec_(std::move(opts.executors)),
      localOS_(opts.localOS.empty() ? localOS() : opts.localOS) {
  Executors defaults = defaultExecutors();
  if (!exec_.api) exec_.api = defaults.api;
  if (!exec_.local) exec_.local = defaults.local;
  if (!exec_.winrm) exec_.winrm = defaults.winrm;
  if (!exec_.ssh) exec_.ssh = defaults.ssh;
}

Runner::~Runner() {
  std::vector<std::shared_ptr<liveRun>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : live_) all.push_back(l);
  }
  for (auto& l : all) {
    l->cancel().request_stop();
    l->closeClient();
  }
  tasks_.wait();
}

Result<Run> Runner::Start(RunRequest req) {
  if (closing()) return Error(kClosingMessage);
  auto script = store_.Script(req.scriptId);
  if (!script) return Error("脚本不存在");
  const bool api = effectiveLang(*script) == "api";
  if (api && req.target != kLocalTarget)
    return Error("API 脚本从管理机发起请求，仅支持本机执行");

  if (req.serviceId.empty() && req.origin == "schedule" && !script->services.empty())
    req.serviceId = script->services.front();
  std::optional<Service> svc;
  if (!req.serviceId.empty()) {
    svc = store_.Service(req.serviceId);
    if (!svc) return Error("服务不存在");
    // The request's own keys win, even with an empty value.
    for (auto& [k, v] : serviceEnv(*svc)) req.env.emplace(k, v);
  }

  Host host;
  std::string targetName, targetOS;
  if (req.target == kLocalTarget) {
    // API tests send their requests from this machine whatever system they are marked for.
    if (!api && script->os != localOS_)
      return Error("脚本目标系统为 " + script->os + ", 本机为 " + localOS_ + ", 不能本地执行");
    targetName = "本机 (" + localOS_ + ")";
    targetOS = localOS_;
  } else {
    auto h = store_.Host(req.target);
    if (!h) return Error("主机不存在");
    // An empty password would only fail later as a login refused, which hides the cause.
    if (std::string why = hostSecretsUnreadable(store_, *h); !why.empty()) return Error(why);
    if (h->os != script->os)
      return Error("脚本目标系统为 " + script->os + ", 主机 " + h->name + " 为 " + h->os);
    host = std::move(*h);
    targetName = host.name;
    targetOS = host.os;
  }

  // A schedule's secret that the key could not unprotect is still sealed: handing the sealed
  // text to the script would pass for a wrong password.
  for (const auto& [name, value] : req.env)
    if (isProtectedSecret(value))
      return Error(store_.UnreadablePasswordMessage("参数 " + name));

  auto run = std::make_shared<Run>();
  run->id = newID("run");
  run->scriptId = script->id;
  run->scriptName = script->name;
  run->target = targetName;
  run->targetOS = targetOS;
  run->args = req.args;
  // The script gets the request's values; the record keeps secret ones masked.
  run->env = maskSecretEnv(*script, req.env);
  run->group = req.group;
  run->origin = req.origin;
  run->service = svc ? svc->name : "";
  run->status = "running";
  run->exitCode = -1;
  run->startedAt = clock_();

  // The log is a new file of its own in the real runs folder: a symbolic link, whether planted
  // at the log's name or in place of the folder, is never written through.
  std::filesystem::path runsDir = store_.Dir() / "runs";
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(runsDir, ec)))
    return Error("open " + runsDir.string() + ": not a folder of the data directory");
  std::filesystem::path logPath = runsDir / (run->id + ".log");
  Result<std::FILE*> opened = createNewFile(logPath);
  if (!opened) return opened.error();
  std::FILE* log = *opened;
  std::setvbuf(log, nullptr, _IOFBF, kLogBuffer);

  auto l = std::make_shared<liveRun>(run, store_, log, logPath);
  {
    std::lock_guard lock(mu_);
    // Checked again where the run becomes visible: a shutdown that began since the first
    // check has already collected the runs to stop and would miss this one.
    if (closing_) {
      std::fclose(log);
      std::error_code ec;
      std::filesystem::remove(logPath, ec);
      return Error(kClosingMessage);
    }
    live_[run->id] = l;
  }
  Run created = *run;
  store_.AddRun(run);
  if (svc) l->emit("[服务] " + svc->name + " " + serviceURL(*svc) + "（注入 SERVICE_* 环境变量）");

  if (!tasks_.spawn("run", [this, l, s = *script, req, host] { task(l, s, req, host); }))
    fault(*l, "无法创建执行线程");
  return created;
}

void Runner::task(const std::shared_ptr<liveRun>& l, Script script, const RunRequest& req,
                  const Host& host) {
  try {
    ExecResult res = execute(l->cancel().get_token(), *l, std::move(script), req, host);
    std::string status;
    if (l->cancel().stop_requested()) {
      l->emit("[已取消]");
      status = "canceled";
    } else if (res.err) {
      l->emit("[执行错误] " + res.err->message);
      status = "failed";
    } else {
      status = res.exitCode == 0 ? "success" : "failed";
    }
    int64_t elapsed = clock_().unixNano() - l->run()->startedAt.unixNano();
    l->emit("[结束] 退出码=" + std::to_string(res.exitCode) + " 状态=" + status +
            " 耗时=" + compactDuration(roundDuration(elapsed, 1'000'000'000)));
    l->finish(status, res.exitCode);
    store_.FinishRun(l->run());
  } catch (const std::exception& e) {
    fault(*l, e.what());
  } catch (...) {
    fault(*l, "unknown fault");
  }
}

void Runner::fault(liveRun& l, const std::string& what) {
  try {
    l.emit("[内部错误] " + what);
    l.finish("failed", -1);
    store_.FinishRun(l.run());
  } catch (...) {
    // Nothing more can be told; `done` must still fire for StopAll.
    l.finish("failed", -1);
  }
}

ExecResult Runner::execute(std::stop_token cancel, liveRun& l, Script script,
                           const RunRequest& req, const Host& host) {
  auto restored = store_.EnsureFiles(script);
  if (!restored.ok()) return ExecResult::fail(restored.error());
  for (const auto& file : *restored) l.emit("[配套文件恢复] " + file + "（来自内置种子）");

  ExecCall call{store_, cancel, l, script, req, host};
  if (effectiveLang(script) == "api") return exec_.api(call);
  if (req.target == kLocalTarget) return exec_.local(call);
  if (host.os == "windows" && host.transport == "winrm") return exec_.winrm(call);
  return exec_.ssh(call);
}

Status Runner::Cancel(const std::string& id) {
  auto l = Live(id);
  if (!l) return Error("执行不存在");
  l->cancel().request_stop();
  l->closeClient();
  return {};
}

void Runner::StopAll(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<liveRun>> all, running;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : live_) all.push_back(l);
  }
  // A run's own lock is taken only once the runner's is released.
  for (auto& l : all)
    if (!l->finished()) running.push_back(l);
  for (auto& l : running) {
    l->cancel().request_stop();
    l->closeClient();
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& l : running)
    if (!l->done().waitUntil(deadline)) return;
}

int Runner::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  StopAll(timeout);
  // A run's `done` fires before its record is saved; the program may end only once every
  // task has saved its run, or the record would stay "running".
  return tasks_.waitUntil(deadline);
}

bool Runner::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

std::shared_ptr<liveRun> Runner::Live(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

}  // namespace tess
