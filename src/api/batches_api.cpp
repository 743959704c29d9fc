// Batches (one script started on several targets as one thing) and the runner's limits.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "exec/live_run.h"
#include "exec/runner.h"
#include "store/secret_params.h"
#include "store/store.h"

namespace tess {
namespace {

// Only a log file itself is read: a link planted in the runs folder would hand out the file it
// points to.
bool isRegularLog(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(p, ec));
}

// How many targets one batch may hold: a page or script posting more is a mistake, and each
// target costs a run record and a log file.
constexpr size_t kMaxBatchTargets = 5000;
// How many batches the list answers.
constexpr size_t kListedBatches = 50;
// How much of a log's end is read for the last line, and how much of that line is answered.
constexpr long kTailBytes = 8192;
constexpr size_t kLastLineBytes = 300;

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s + "…";
}

// The last line of output in a run's log: the last non-empty line that is not the end line,
// read from the file's last few KiB so that a long log costs no more than a short one.
std::string lastOutputLine(const std::filesystem::path& log) {
  if (log.empty() || !isRegularLog(log)) return "";
  std::FILE* f = std::fopen(log.string().c_str(), "rb");
  if (!f) return "";
  std::string tail;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    long from = std::max(0L, size - kTailBytes);
    if (size > 0 && std::fseek(f, from, SEEK_SET) == 0) {
      tail.resize(static_cast<size_t>(size - from));
      tail.resize(std::fread(tail.data(), 1, tail.size(), f));
    }
  }
  std::fclose(f);
  size_t end = tail.size();
  while (end > 0) {
    size_t start = tail.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = tail.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && !line.starts_with("[结束]")) return cutUtf8(std::move(line), kLastLineBytes);
    if (start == 0) break;
    end = start - 1;
  }
  return "";
}

// Where a target of a batch stands: from the run record while the history holds it, else
// from the end the batch kept.
struct TargetState {
  std::string status;
  int64_t exitCode = -1;
  Time startedAt, endedAt;
  std::string targetName;
};

TargetState stateOf(const Batch& b, size_t i, const std::map<std::string, const Run*>& runs) {
  TargetState st;
  const std::string& runId = i < b.runIds.size() ? b.runIds[i] : std::string();
  if (runId.empty()) return st;
  if (auto it = runs.find(runId); it != runs.end()) {
    st.status = it->second->status;
    st.exitCode = it->second->exitCode;
    st.startedAt = it->second->startedAt;
    st.endedAt = it->second->endedAt;
    st.targetName = it->second->target;
  } else if (i < b.ends.size()) {
    st.status = b.ends[i].status;
    st.exitCode = b.ends[i].exitCode;
    st.startedAt = b.ends[i].startedAt;
    st.endedAt = b.ends[i].endedAt;
  }
  return st;
}

// The records of a batch's runs: from the history, and, for runs the history has already
// dropped (a batch larger than it), from the runner while the program that ran them lives.
struct RunIndex {
  std::vector<Run> history;
  std::vector<Run> dropped;
  std::map<std::string, const Run*> byId;

  RunIndex(API& api, const std::vector<Batch>& batches) : history(api.store.Runs()) {
    for (const Run& r : history) byId.emplace(r.id, &r);
    if (!api.runner) return;
    for (const Batch& b : batches)
      for (const std::string& id : b.runIds)
        if (!id.empty() && !byId.count(id))
          if (auto l = api.runner->Live(id)) dropped.push_back(api.store.RunSnapshot(l->run()));
    for (const Run& r : dropped) byId.emplace(r.id, &r);
  }
};

// The batch record with its counts by status (a refused start counts as "failed").
Json batchSummary(const Batch& b, const std::map<std::string, const Run*>& runs) {
  Json j = toJson(b);
  j.erase("ends");
  Json counts = Json::object();
  for (size_t i = 0; i < b.targets.size(); ++i) {
    std::string status = i < b.runIds.size() && !b.runIds[i].empty()
                             ? stateOf(b, i, runs).status
                             : std::string("failed");
    if (status.empty()) status = "unknown";
    counts[status] = counts.value(status, 0) + 1;
  }
  j["counts"] = counts;
  return j;
}

std::string hostLabel(const std::string& target, const std::vector<Host>& hosts) {
  if (target == kLocalTarget) return "本机";
  for (const Host& h : hosts)
    if (h.id == target) return h.name;
  return target;
}

}  // namespace

namespace handlers {

// POST /api/batches: a run request with `targets` in place of `target`.
void startBatch(API& api, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeBody(req, res, body)) return;
  RunRequest run;
  std::vector<std::string> targets;
  if (!fromJson(body, run).ok() || !readField(body, "targets", targets).ok())
    return writeErr(res, 400, "请求格式错误");
  if (!api.runner) return writeErr(res, 500, "执行引擎未就绪");
  if (targets.empty()) return writeErr(res, 400, "请至少选择一个执行目标");
  if (targets.size() > kMaxBatchTargets)
    return writeErr(res, 400, "目标过多（最多 " + std::to_string(kMaxBatchTargets) + " 个）");
  std::set<std::string> seen;
  for (const std::string& t : targets) {
    if (t.empty()) return writeErr(res, 400, "执行目标不能为空");
    if (!seen.insert(t).second) return writeErr(res, 400, "执行目标重复：" + t);
  }
  auto script = api.store.Script(run.scriptId);
  if (!script) return writeErr(res, 400, "脚本不存在");

  Batch b;
  b.id = newID("batch");
  b.scriptId = script->id;
  b.scriptName = script->name;
  b.targets = targets;
  b.createdAt = api.Now();
  b.args = run.args;
  b.env = maskSecretEnv(*script, run.env);
  b.serviceId = run.serviceId;
  b.timeoutSec = run.timeoutSec.value_or(script->timeoutSec);
  bool refused = false;
  run.group = b.id;
  run.origin = "batch";
  std::vector<RunRequest> reqs;
  reqs.reserve(targets.size());
  for (const std::string& t : targets) {
    RunRequest one = run;
    one.target = t;
    reqs.push_back(std::move(one));
  }
  for (auto& started : api.runner->StartMany(std::move(reqs))) {
    b.runIds.push_back(started.ok() ? started->id : "");
    b.errors.push_back(started.ok() ? "" : started.error().message);
    refused = refused || !started.ok();
  }
  if (!refused) b.errors.clear();
  if (Status st = api.store.AddBatch(b); !st.ok()) return writeErr(res, 500, st.error().message);
  writeJSON(res, toJson(b));
}

// GET /api/batches: the newest batches with their counts by status.
void listBatches(API& api, http::Request&, http::Response& res) {
  std::vector<Batch> batches = api.store.Batches();
  if (batches.size() > kListedBatches) batches.resize(kListedBatches);
  RunIndex idx(api, batches);
  Json arr = Json::array();
  for (const Batch& b : batches) arr.push_back(batchSummary(b, idx.byId));
  writeJSON(res, arr);
}

// GET /api/batches/{id}: the batch and one row per target.
void getBatch(API& api, http::Request& req, http::Response& res) {
  auto b = api.store.Batch(req.param("id"));
  if (!b) return writeErr(res, 404, "批量执行不存在");
  RunIndex index(api, {*b});
  const auto& idx = index.byId;
  std::vector<Host> hosts = api.store.Hosts();
  Json j = batchSummary(*b, idx);
  Json items = Json::array();
  for (size_t i = 0; i < b->targets.size(); ++i) {
    TargetState st = stateOf(*b, i, idx);
    const std::string runId = i < b->runIds.size() ? b->runIds[i] : std::string();
    Json it = Json::object();
    it["target"] = b->targets[i];
    it["targetName"] = st.targetName.empty() ? hostLabel(b->targets[i], hosts) : st.targetName;
    it["runId"] = runId;
    if (runId.empty()) {
      it["status"] = "failed";
      it["error"] = i < b->errors.size() ? b->errors[i] : std::string();
      it["exitCode"] = -1;
    } else {
      it["status"] = st.status;
      it["exitCode"] = st.exitCode;
      it["startedAt"] = st.startedAt.rfc3339();
      it["endedAt"] = st.endedAt.rfc3339();
      it["lastLine"] = lastOutputLine(api.store.RunLogPath(runId));
    }
    items.push_back(std::move(it));
  }
  j["items"] = std::move(items);
  writeJSON(res, j);
}

// POST /api/batches/{id}/cancel: cancels every run of the batch still queued or running.
void cancelBatch(API& api, http::Request& req, http::Response& res) {
  auto b = api.store.Batch(req.param("id"));
  if (!b) return writeErr(res, 404, "批量执行不存在");
  if (!api.runner) return writeErr(res, 500, "执行引擎未就绪");
  // The queued ones go first, all at once: cancelling a running run frees a slot that a
  // queued one of the same batch would otherwise take.
  std::vector<std::string> ids;
  for (const std::string& id : b->runIds)
    if (!id.empty()) ids.push_back(id);
  int canceled = api.runner->CancelMany(ids);
  Json j = Json::object();
  j["canceled"] = canceled;
  writeJSON(res, j);
}

static Json limitsJson(API& api) {
  Json j = Json::object();
  RunLimits lim = api.runner ? api.runner->Limits() : runLimitsOf(api.store.Config());
  RunLoad load = api.runner ? api.runner->Load() : RunLoad{};
  j["maxRuns"] = lim.maxRuns;
  j["maxRunsPerHost"] = lim.perHost;
  j["running"] = load.running;
  j["queued"] = load.queued;
  return j;
}

// GET /api/settings/runs
void runSettings(API& api, http::Request&, http::Response& res) { writeJSON(res, limitsJson(api)); }

// POST /api/settings/runs: {maxRuns, maxRunsPerHost}; an absent key keeps its value.
void saveRunSettings(API& api, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeBody(req, res, body)) return;
  RunLimits lim = api.runner ? api.runner->Limits() : runLimitsOf(api.store.Config());
  int64_t maxRuns = lim.maxRuns, perHost = lim.perHost;
  if (!body.is_object() || !readField(body, "maxRuns", maxRuns).ok() ||
      !readField(body, "maxRunsPerHost", perHost).ok())
    return writeErr(res, 400, "请求格式错误");
  const std::string range = "1~" + std::to_string(kMaxRunsLimit);
  if (maxRuns < 1 || maxRuns > kMaxRunsLimit)
    return writeErr(res, 400, "同时执行数需在 " + range + " 之间");
  if (perHost < 1 || perHost > kMaxRunsLimit)
    return writeErr(res, 400, "单主机同时执行数需在 " + range + " 之间");
  if (Status st = api.store.SetRunLimits(maxRuns, perHost); !st.ok())
    return writeErr(res, 500, st.error().message);
  if (api.runner)
    api.runner->SetLimits(RunLimits{static_cast<int>(maxRuns), static_cast<int>(perHost)});
  writeJSON(res, limitsJson(api));
}

}  // namespace handlers


}  // namespace tess
