#include "exec/runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <exception>
#include <optional>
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

int limitOr(int64_t v, int fallback) {
  return v >= 1 && v <= kMaxRunsLimit ? static_cast<int>(v) : fallback;
}

}  // namespace

RunLimits runLimitsOf(const Config& cfg) {
  return RunLimits{limitOr(cfg.maxRuns, kDefaultMaxRuns),
                   limitOr(cfg.maxRunsPerHost, kDefaultMaxRunsPerHost)};
}

Runner::Runner(tess::Store& store, RunnerOptions opts)
    : store_(store),
      clock_(opts.clock ? std::move(opts.clock) : [] { return Time::now(); }),
      exec_(std::move(opts.executors)),
      localOS_(opts.localOS.empty() ? localOS() : opts.localOS),
      limits_(runLimitsOf(store.Config())) {
  Executors defaults = defaultExecutors();
  if (!exec_.api) exec_.api = defaults.api;
  if (!exec_.local) exec_.local = defaults.local;
  if (!exec_.winrm) exec_.winrm = defaults.winrm;
  if (!exec_.ssh) exec_.ssh = defaults.ssh;
}

Runner::~Runner() {
  std::vector<std::shared_ptr<LiveRun>> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // nothing queued starts any more
  }
  cancelQueued();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : live_) all.push_back(l);
  }
  for (auto& l : all) {
    l->cancel().request_stop();
    l->closeClient();
  }
  tasks_.wait();
  {
    std::lock_guard lock(deadlineMu_);
    deadlineStop_ = true;
  }
  deadlineCv_.notify_all();
  if (deadlineThread_.joinable()) deadlineThread_.join();
}

Result<Run> Runner::Start(RunRequest req) {
  auto p = prepare(std::move(req), 0);
  if (!p.ok()) return p.error();
  Run created = *p->q.l->run();
  store_.AddRun(p->q.l->run());
  begin(std::move(*p));
  return created;
}

std::vector<Result<Run>> Runner::StartMany(std::vector<RunRequest> reqs) {
  std::vector<Result<Run>> out;
  std::vector<Prepared> ready;
  std::vector<std::shared_ptr<Run>> records;
  size_t ahead = 0;
  for (RunRequest& req : reqs) {
    auto p = prepare(std::move(req), ahead);
    if (!p.ok()) {
      out.push_back(p.error());
      continue;
    }
    if (!p->now) ++ahead;
    out.push_back(*p->q.l->run());
    records.push_back(p->q.l->run());
    ready.push_back(std::move(*p));
  }
  // One write of the history for the whole set: a thousand writes would take longer than
  // the runs themselves.
  store_.AddRuns(records);
  for (Prepared& p : ready) begin(std::move(p));
  return out;
}

Result<Runner::Prepared> Runner::prepare(RunRequest req, size_t ahead) {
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

  const int64_t timeoutSec = req.timeoutSec ? *req.timeoutSec : script->timeoutSec;
  if (timeoutSec < 0 || timeoutSec > kMaxTimeoutSec)
    return Error("时间限制需在 0~" + std::to_string(kMaxTimeoutSec) + " 秒之间");
  req.timeoutSec = timeoutSec;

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
  run->timeoutSec = timeoutSec;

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

  auto l = std::make_shared<LiveRun>(run, store_, log, logPath);
  const std::string key = hostKey(req);
  Prepared p{QueuedRun{l, *script, req, host}, false, 0, ""};
  if (svc) p.serviceLine = "[服务] " + svc->name + " " + serviceURL(*svc) + "（注入 SERVICE_* 环境变量）";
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
    // Queued runs are all waiting for a limit that this run would meet too, unless its host
    // has room: then it may go ahead of them without taking anything they could use.
    p.now = slotFree(key);
    if (p.now)
      takeSlot(key);
    else
      p.position = queue_.size() + ahead + 1;
  }
  if (!p.now) run->status = "queued";
  return p;
}

void Runner::begin(Prepared p) {
  LiveRun& l = *p.q.l;
  if (!p.serviceLine.empty()) l.emit(p.serviceLine);
  if (p.now) {
    launch(std::move(p.q));
    return;
  }
  l.emit("[排队] 等待空闲执行槽位 (第 " + std::to_string(p.position) + " 个)");
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(p.q));
  }
  // A slot may have come free while the line was written.
  dispatch();
}

std::string Runner::hostKey(const RunRequest& req) {
  return req.target == kLocalTarget ? std::string() : req.target;
}

bool Runner::slotFree(const std::string& key) const {
  if (active_ >= limits_.maxRuns) return false;
  if (key.empty()) return true;
  auto it = perHost_.find(key);
  return it == perHost_.end() || it->second < limits_.perHost;
}

void Runner::takeSlot(const std::string& key) {
  ++active_;
  if (!key.empty()) ++perHost_[key];
}

void Runner::releaseSlot(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    --active_;
    if (!key.empty()) {
      auto it = perHost_.find(key);
      if (it != perHost_.end() && --it->second <= 0) perHost_.erase(it);
    }
  }
  dispatch();
}

void Runner::dispatch() {
  std::vector<QueuedRun> starting;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Oldest first; a run whose host is at its limit lets later runs for other hosts pass,
    // and is the first of its host to start once that host has room again.
    for (auto it = queue_.begin(); it != queue_.end() && active_ < limits_.maxRuns;) {
      std::string key = hostKey(it->req);
      if (!slotFree(key)) {
        ++it;
        continue;
      }
      takeSlot(key);
      starting.push_back(std::move(*it));
      it = queue_.erase(it);
    }
  }
  for (auto& q : starting) {
    store_.StartQueuedRun(q.l->run(), clock_());
    launch(std::move(q));
  }
}

void Runner::launch(QueuedRun q) {
  auto l = q.l;
  const std::string key = hostKey(q.req);
  if (!tasks_.spawn("run", [this, q = std::move(q)] {
        task(q.l, q.script, q.req, q.host);
        releaseSlot(hostKey(q.req));
      })) {
    fault(*l, "无法创建执行线程");
    releaseSlot(key);
  }
}

void Runner::endQueued(std::deque<QueuedRun> gone) {
  // Many queued runs end together (StopAll, a batch cancelled): the history is written once
  // for all of them, so that ending a thousand stays within StopAll's few seconds.
  if (gone.empty()) return;  // the store may already be gone when the runner ends
  std::vector<std::shared_ptr<Run>> ended;
  for (auto& q : gone) {
    LiveRun& l = *q.l;
    try {
      l.cancel().request_stop();
      l.emit("[已取消]");
      int64_t elapsed = clock_().unixNano() - l.run()->startedAt.unixNano();
      l.emit("[结束] 退出码=-1 状态=canceled 耗时=" +
             compactDuration(roundDuration(std::max<int64_t>(elapsed, 0), 1'000'000'000)));
      l.finish("canceled", -1);
      ended.push_back(l.run());
    } catch (const std::exception& e) {
      fault(l, e.what());
    }
  }
  store_.FinishRuns(ended);
}

void Runner::cancelQueued() {
  std::deque<QueuedRun> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(queue_);
  }
  endQueued(std::move(gone));
}

int Runner::CancelMany(const std::vector<std::string>& ids) {
  std::set<std::string> wanted(ids.begin(), ids.end());
  std::deque<QueuedRun> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (wanted.erase(it->l->run()->id)) {
        gone.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  int canceled = static_cast<int>(gone.size());
  endQueued(std::move(gone));
  for (const std::string& id : wanted) {
    auto l = Live(id);
    if (!l || l->finished()) continue;
    l->cancel().request_stop();
    l->closeClient();
    ++canceled;
  }
  return canceled;
}

void Runner::SetLimits(RunLimits limits) {
  {
    std::lock_guard lock(mu_);
    limits_ = limits;
  }
  dispatch();
}

RunLimits Runner::Limits() const {
  std::lock_guard lock(mu_);
  return limits_;
}

RunLoad Runner::Load() const {
  std::lock_guard lock(mu_);
  return RunLoad{active_, static_cast<int>(queue_.size())};
}

void Runner::watchDeadline(const std::shared_ptr<LiveRun>& l, int64_t seconds) {
  {
    std::lock_guard lock(deadlineMu_);
    deadlines_.emplace(std::chrono::steady_clock::now() + std::chrono::seconds(seconds),
                       std::make_pair(l->run()->id, std::weak_ptr<LiveRun>(l)));
    if (!deadlineThread_.joinable()) deadlineThread_ = std::thread([this] { deadlineLoop(); });
  }
  deadlineCv_.notify_all();
}

void Runner::forgetDeadline(const std::string& id) {
  std::lock_guard lock(deadlineMu_);
  for (auto it = deadlines_.begin(); it != deadlines_.end(); ++it) {
    if (it->second.first == id) {
      deadlines_.erase(it);
      break;
    }
  }
}

bool Runner::timedOut(const std::string& id) {
  std::lock_guard lock(deadlineMu_);
  return timedOut_.erase(id) > 0;
}

void Runner::deadlineLoop() {
  std::unique_lock lock(deadlineMu_);
  while (!deadlineStop_) {
    if (deadlines_.empty()) {
      deadlineCv_.wait(lock);
      continue;
    }
    auto first = deadlines_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      deadlineCv_.wait_until(lock, first->first);
      continue;
    }
    std::string id = first->second.first;
    std::shared_ptr<LiveRun> l = first->second.second.lock();
    deadlines_.erase(first);
    if (!l) continue;
    timedOut_.insert(id);
    // Ending the run's processes takes other locks and may block briefly: not under ours.
    lock.unlock();
    l->cancel().request_stop();
    l->closeClient();
    lock.lock();
  }
}

void Runner::task(const std::shared_ptr<LiveRun>& l, Script script, const RunRequest& req,
                  const Host& host) {
  const std::string& id = l->run()->id;
  const int64_t limit = req.timeoutSec.value_or(0);
  try {
    if (limit > 0) watchDeadline(l, limit);
    ExecResult res = execute(l->cancel().get_token(), *l, std::move(script), req, host);
    if (limit > 0) forgetDeadline(id);
    std::string status;
    if (limit > 0 && timedOut(id)) {
      l->emit("[超时] 运行超过 " + std::to_string(limit) + " 秒，已终止");
      status = "failed";
      res.exitCode = -1;
    } else if (l->cancel().stop_requested()) {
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
  if (limit > 0) {
    forgetDeadline(id);
    (void)timedOut(id);
  }
}

void Runner::fault(LiveRun& l, const std::string& what) {
  try {
    l.emit("[内部错误] " + what);
    l.finish("failed", -1);
    store_.FinishRun(l.run());
  } catch (...) {
    // Nothing more can be told; `done` must still fire for StopAll.
    l.finish("failed", -1);
  }
}

ExecResult Runner::execute(std::stop_token cancel, LiveRun& l, Script script,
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
  if (CancelMany({id}) > 0) return {};
  // Nothing queued or running under that id: a finished run stays as it ended.
  if (!Live(id)) return Error("执行不存在");
  return {};
}

void Runner::StopAll(std::chrono::milliseconds timeout) {
  cancelQueued();
  std::vector<std::shared_ptr<LiveRun>> all, running;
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

std::shared_ptr<LiveRun> Runner::Live(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

}  // namespace tess
