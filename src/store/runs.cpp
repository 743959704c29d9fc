// The run history (runs.json) and the run log files (runs/<id>.log).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "platform/file_io.h"
#include "store/record_files.h"
#include "store/store.h"

namespace tess {

void Store::AddRun(std::shared_ptr<tess::Run> run) {
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    addRunLocked(std::move(run));
    version = ++runsVersion_;
  }
  commitRuns(version);
}

void Store::AddRuns(const std::vector<std::shared_ptr<tess::Run>>& runs) {
  if (runs.empty()) return;
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    // The last one is the newest.
    for (const auto& run : runs) addRunLocked(run);
    version = ++runsVersion_;
  }
  commitRuns(version);
}

void Store::addRunLocked(std::shared_ptr<tess::Run> run) {
  runs_.insert(runs_.begin(), std::move(run));
  if (runs_.size() > kMaxRuns) {
    for (size_t i = kMaxRuns; i < runs_.size(); ++i) {
      // Ids come from records, also imported ones: only a plain name may become a file name.
      if (!isPlainSegment(runs_[i]->id)) continue;
      std::error_code ec;
      std::filesystem::remove(dir_ / "runs" / (runs_[i]->id + ".log"), ec);
    }
    runs_.resize(kMaxRuns);
  }
}

std::vector<tess::Run> Store::Runs() const {
  std::shared_lock lock(mu_);
  std::vector<tess::Run> out;
  out.reserve(runs_.size());
  for (const auto& r : runs_) out.push_back(*r);
  return out;
}

std::optional<tess::Run> Store::Run(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const auto& r : runs_)
    if (r->id == id) return *r;
  return std::nullopt;
}

tess::Run Store::RunSnapshot(const std::shared_ptr<const tess::Run>& run) const {
  std::shared_lock lock(mu_);
  return *run;
}

void Store::EndRun(const std::shared_ptr<tess::Run>& run, const std::string& status,
                   int64_t exitCode) {
  std::unique_lock lock(mu_);
  run->status = status;
  run->exitCode = exitCode;
  run->endedAt = Time::now();
}

void Store::FinishRun(const std::shared_ptr<tess::Run>& run) { FinishRuns({run}); }

void Store::FinishRuns(const std::vector<std::shared_ptr<tess::Run>>& runs) {
  if (runs.empty()) return;
  {
    std::unique_lock lock(mu_);
    // The batch keeps the run's end for when the history has dropped the run. A batch of a
    // thousand runs would write its list a thousand times: it is written when its last run
    // ends and otherwise at most once a second; until then runs.json holds the same ends.
    bool write = false;
    for (const auto& run : runs) {
      const tess::Batch* b = run ? noteBatchEnd(*run) : nullptr;
      if (!b) continue;
      bool complete = true;
      for (size_t i = 0; i < b->runIds.size() && complete; ++i)
        if (!b->runIds[i].empty() && (i >= b->ends.size() || b->ends[i].status.empty()))
          complete = false;
      write = write || complete;
    }
    auto now = std::chrono::steady_clock::now();
    bool noted = std::any_of(runs.begin(), runs.end(), [](const auto& r) {
      return r && r->origin == "batch" && !r->group.empty();
    });
    if (noted && (write || now - batchesSavedAt_ >= std::chrono::seconds(1))) {
      batchesSavedAt_ = now;
      (void)saveBatches();
    }
  }
  // EndRun changed the records under the exclusive lock before: any copy taken from now on
  // holds the ends.
  commitRuns(++runsVersion_);
}

void Store::StartQueuedRun(const std::shared_ptr<tess::Run>& run, Time now) {
  uint64_t version;
  {
    std::unique_lock lock(mu_);
    run->status = "running";
    run->startedAt = now;
    version = ++runsVersion_;
  }
  commitRuns(version);
}

void Store::commitRuns(uint64_t version) {
  std::unique_lock wait(runsSaveMu_);
  while (runsDurable_ < version) {
    if (runsWriting_) {
      // A write is under way; the next one will hold this change, together with every other
      // that comes meanwhile.
      runsSaveCv_.wait(wait);
      continue;
    }
    runsWriting_ = true;
    wait.unlock();
    uint64_t target;
    Json list = Json::array();
    {
      std::shared_lock lock(mu_);
      target = runsVersion_;
      for (const auto& r : runs_) list.push_back(toJson(*r));
    }
    bool written = false;
    {
      std::lock_guard file(runsFileMu_);
      // A write made meanwhile under the exclusive lock (an import) may hold newer runs.
      if (runsFileVersion_ < target && saveJSON(dir_ / "runs.json", list).ok()) {
        runsFileVersion_ = target;
        written = true;
      }
    }
    if (written) {
      std::shared_lock lock(mu_);
      changed("runs");
    }
    wait.lock();
    runsWriting_ = false;
    // Also after a failed write: the next change tries again, as a single save always did.
    runsDurable_ = std::max(runsDurable_, target);
    runsSaveCv_.notify_all();
  }
}

std::filesystem::path Store::RunLogPath(const std::string& id) const {
  if (!isPlainSegment(id)) return {};
  return dir_ / "runs" / (id + ".log");
}

const tess::Batch* Store::noteBatchEnd(const tess::Run& run) {
  if (run.origin != "batch" || run.group.empty()) return nullptr;
  for (tess::Batch& b : batches_) {
    if (b.id != run.group) continue;
    for (size_t i = 0; i < b.runIds.size(); ++i) {
      if (b.runIds[i] != run.id) continue;
      if (b.ends.size() < b.runIds.size()) b.ends.resize(b.runIds.size());
      b.ends[i] = BatchEnd{run.status, run.exitCode, run.startedAt, run.endedAt};
      return &b;
    }
    return nullptr;
  }
  return nullptr;
}

Status Store::AddBatch(const tess::Batch& batch) {
  std::unique_lock lock(mu_);
  batches_.insert(batches_.begin(), batch);
  if (batches_.size() > kMaxBatches) batches_.resize(kMaxBatches);
  // Runs that ended before the batch was recorded (a refused host, a very short script).
  for (const auto& r : runs_)
    if (r->group == batch.id && r->status != "running" && r->status != "queued")
      noteBatchEnd(*r);
  return saveBatches();
}

std::vector<tess::Batch> Store::Batches() const {
  std::shared_lock lock(mu_);
  return batches_;
}

std::optional<tess::Batch> Store::Batch(const std::string& id) const {
  std::shared_lock lock(mu_);
  for (const auto& b : batches_)
    if (b.id == id) return b;
  return std::nullopt;
}

Status Store::saveBatches() {
  TESS_TRY(writeBatches(dir_));
  changed("batches");
  return {};
}

// A workspace that never had a batch gets no batches.json: its folder stays as older versions
// left it. Once the file exists, it is kept current, empty lists included.
Status Store::writeBatches(const std::filesystem::path& base) const {
  std::error_code ec;
  if (batches_.empty() && !std::filesystem::exists(dir_ / "batches.json", ec)) return {};
  return saveJSON(base / "batches.json", toJsonList(batches_));
}

Status Store::SetRunLimits(int64_t maxRuns, int64_t maxRunsPerHost) {
  std::unique_lock lock(mu_);
  cfg_.maxRuns = maxRuns;
  cfg_.maxRunsPerHost = maxRunsPerHost;
  return saveConfig();
}

Result<std::string> Store::RunLog(const std::string& id) const {
  if (!isPlainSegment(id)) return Error("open " + id + ".log: no such file", ENOENT);
  return readWholeFile(dir_ / "runs" / (id + ".log"));
}

}  // namespace tess
