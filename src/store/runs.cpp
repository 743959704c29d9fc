// The run history (runs.json) and the run log files (runs/<id>.log).
#include <algorithm>
#include <cerrno>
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
  run->endedAt = Time::Now();
}

void Store::FinishRun(const std::shared_ptr<tess::Run>&) {
  // EndRun changed the record under the exclusive lock before: any copy taken from now on
  // holds the end.
  commitRuns(++runsVersion_);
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

Result<std::string> Store::RunLog(const std::string& id) const {
  if (!isPlainSegment(id)) return Error("open " + id + ".log: no such file", ENOENT);
  return readWholeFile(dir_ / "runs" / (id + ".log"));
}

}  // namespace tess
