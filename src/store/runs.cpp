// The run history (runs.json) and the run log files (runs/<id>.log).
#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "platform/file_io.h"
#include "store/store.h"

namespace tess {

void Store::AddRun(std::shared_ptr<tess::Run> run) {
  std::unique_lock lock(mu_);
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
  (void)saveRuns();  // the next successful write catches up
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
  std::unique_lock lock(mu_);
  (void)saveRuns();
}

Result<std::string> Store::RunLog(const std::string& id) const {
  if (!isPlainSegment(id)) return Error("open " + id + ".log: no such file", ENOENT);
  return readWholeFile(dir_ / "runs" / (id + ".log"));
}

}  // namespace tess
