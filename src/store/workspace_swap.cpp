// The store's side of a workspace import: the package was extracted into a staging folder and
// its records read and checked; this carries the passwords over and swaps the workspace.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <functional>
#include <thread>
#include <vector>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/thread_guard.h"
#include "platform/file_io.h"
#include "platform/utf8_paths.h"
#include "store/fs_error.h"
#include "store/record_files.h"
#include "store/store.h"
#include "store/workspace.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSwappedFolders[] = {"scripts", "docs", "runs", "revisions"};
// Inside the staging folder: the new record files, and the mark that the import is decided.
constexpr const char* kStagedRecords = ".records";
constexpr const char* kCommitMark = ".commit";

// Moves a committed import into place: each staged folder replaces the live one (which is
// moved aside into the staging folder, deleted with it afterwards), then each staged record
// file replaces the live one. Every step is a rename and the whole can be repeated after a
// crash at any point: a folder already moved is no longer in the staging folder.
Status finishImport(const fs::path& dir, const fs::path& staging) {
  std::error_code ec;
  for (const char* folder : kSwappedFolders) {
    const fs::path staged = staging / folder, live = dir / folder,
                   aside = staging / (std::string(".live-") + folder);
    if (!fs::is_directory(staged, ec)) {
      TESS_TRY(makeDirs(live));  // moved in before an interruption
      continue;
    }
    if (fs::exists(live, ec)) {
      bool movedAside = false;
      if (!fs::exists(aside, ec)) {
        fs::rename(live, aside, ec);
        movedAside = !ec;
      }
      // Moving aside is only a convenience: deleting in place is the fallback.
      if (!movedAside) {
        fs::remove_all(live, ec);
        if (ec) return fsError("remove", live, ec);
      }
    }
    fs::rename(staged, live, ec);
    if (ec) return fsError("rename", staged, ec);
  }
  for (const fs::directory_entry& e : fs::directory_iterator(staging / kStagedRecords, ec)) {
    std::error_code typeEc;
    if (!e.is_regular_file(typeEc)) continue;
    fs::rename(e.path(), dir / e.path().filename(), ec);
    if (ec) return fsError("rename", e.path(), ec);
  }
  syncFolder(dir);
  return {};
}

// Merges the package's log files into the live logs folder; the live app.log is never
// replaced. Failures are passed over: logs are not part of the workspace's records.
void mergeLogs(const fs::path& staged, const fs::path& live) {
  (void)walkFiles(staged, WalkErrors::Skip, [&](const fs::path& p, const std::string& rel) {
    if (p.filename() == "app.log") return Status{};
    fs::path dest = live / pathFromUtf8(rel);
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    fs::rename(p, dest, ec);
    if (ec) fs::copy_file(p, dest, fs::copy_options::overwrite_existing, ec);
    return Status{};
  });
}

}  // namespace

Status Store::ImportStaged(const fs::path& staging, ImportedWorkspace ws) {
  // A password that arrives protected (a record file copied by hand into a package) is read as
  // the store reads its own files; one that can't be unprotected is kept as it was, flagged.
  auto reveal = [this](std::string& password, bool& unreadable, std::string& sealed) {
    (void)revealPassword(password, unreadable, sealed);
  };
  for (tess::Host& h : ws.hosts) {
    reveal(h.password, h.passwordUnreadable, h.sealedPassword);
    revealKey(h);
  }
  if (ws.cfg)
    reveal(ws.cfg->cloud.password, ws.cfg->cloud.passwordUnreadable, ws.cfg->cloud.sealedPassword);
  for (tess::Schedule& s : ws.scheds)
    for (auto& [name, value] : s.env) {
      if (!isProtectedSecret(value)) continue;
      if (Result<std::string> plain = protector_->unprotectSecret(value)) value = std::move(*plain);
    }

  std::map<std::string, tess::Host> liveHosts;
  CloudBackup liveCloud;
  {
    std::shared_lock lock(mu_);
    for (const tess::Host& h : hosts_) liveHosts[h.id] = h;
    liveCloud = cfg_.cloud;
  }
  // Importing one's own export keeps the passwords of the hosts on both sides, an unreadable
  // one included.
  for (tess::Host& h : ws.hosts) {
    auto it = liveHosts.find(h.id);
    if (it == liveHosts.end()) continue;
    if (h.password.empty() && !h.passwordUnreadable) {
      h.password = it->second.password;
      h.passwordUnreadable = it->second.passwordUnreadable;
      h.sealedPassword = it->second.sealedPassword;
    }
    if (h.privateKey.empty() && !h.keyUnreadable && h.authMethod == "key") {
      h.privateKey = it->second.privateKey;
      h.passphrase = it->second.passphrase;
      h.keyUnreadable = it->second.keyUnreadable;
      h.sealedPrivateKey = it->second.sealedPrivateKey;
      h.sealedPassphrase = it->second.sealedPassphrase;
    }
  }
  if (ws.cfg && ws.cfg->cloud.password.empty() && !ws.cfg->cloud.passwordUnreadable) {
    ws.cfg->cloud.password = liveCloud.password;
    ws.cfg->cloud.passwordUnreadable = liveCloud.passwordUnreadable;
    ws.cfg->cloud.sealedPassword = liveCloud.sealedPassword;
  }
  // A schedule's secret value arrives masked: the live schedule of the same id keeps its own,
  // and with none to take, the value is left empty rather than the mask sent to a script.
  {
    std::shared_lock lock(mu_);
    for (tess::Schedule& s : ws.scheds) {
      auto live = std::find_if(scheds_.begin(), scheds_.end(),
                               [&](const tess::Schedule& x) { return x.id == s.id; });
      for (auto& [name, value] : s.env) {
        if (value != kPasswordMask) continue;
        value.clear();
        if (live == scheds_.end()) continue;
        if (auto old = live->env.find(name); old != live->env.end()) value = old->second;
      }
    }
  }
  for (tess::Run& r : ws.runs) {
    if (r.status == "running") {
      r.status = "failed";
      r.exitCode = -1;
    } else if (r.status == "queued") {
      r.status = "canceled";
      r.exitCode = -1;
    }
  }

  // Everything new is written into the staging folder first and the import is then decided by
  // one durable mark; a crash before the mark leaves the old workspace, a crash after it is
  // completed at the next start. The workspace is never a mix of both.
  for (const char* folder : kSwappedFolders) TESS_TRY(makeDirs(staging / folder));
  TESS_TRY(makeDirs(staging / kStagedRecords));
  std::unique_lock lock(mu_);
  tess::Catalog oldCat = std::exchange(cat_, std::move(ws.cat));
  catalogChanged();
  std::vector<tess::Host> oldHosts = std::exchange(hosts_, std::move(ws.hosts));
  std::vector<tess::Service> oldServices = std::exchange(services_, std::move(ws.services));
  std::vector<std::shared_ptr<tess::Run>> oldRuns;
  oldRuns.swap(runs_);
  for (tess::Run& r : ws.runs) runs_.push_back(std::make_shared<tess::Run>(std::move(r)));
  std::vector<tess::Schedule> oldScheds = std::exchange(scheds_, std::move(ws.scheds));
  std::vector<tess::Batch> oldBatches = std::exchange(batches_, std::move(ws.batches));
  std::optional<tess::Config> oldCfg;
  if (ws.cfg) oldCfg = std::exchange(cfg_, std::move(*ws.cfg));

  const fs::path records = staging / kStagedRecords;
  // The record files are written at once, each flushed on a thread of its own: the file
  // system commits flushes that wait together in one go, where one after another each waits
  // for a commit of its own. The lock is held meanwhile and the writers only read.
  std::vector<std::function<Status()>> writes = {
      [&] { return writeCatalog(records); }, [&] { return writeHosts(records); },
      [&] { return writeServices(records); }, [&] { return writeRuns(records); },
      [&] { return writeScheds(records); },   [&] { return writeBatches(records); }};
  if (oldCfg) writes.push_back([&] { return writeConfig(records); });
  std::vector<Status> results(writes.size(), Status(Error("record file not written")));
  std::vector<std::thread> writers;
  size_t started = 1;  // the writes from here on, if any, run on this thread
  for (; started < writes.size(); ++started) {
    try {
      writers.emplace_back([&, i = started] {
        guardThread("workspace import", [&] { results[i] = writes[i](); });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  guardThread("workspace import", [&] {
    results[0] = writes[0]();
    for (size_t i = started; i < writes.size(); ++i) results[i] = writes[i]();
  });
  for (std::thread& t : writers) t.join();
  Status staged;
  for (Status& st : results)
    if (staged && !st) staged = std::move(st);
  if (staged) {
    fs::path mark = staging / kCommitMark;
    staged = writeFileDurable(mark, "import\n", uniqueTempPath(mark), 0600);
  }
  if (!staged) {
    cat_ = std::move(oldCat);
    catalogChanged();
    hosts_ = std::move(oldHosts);
    services_ = std::move(oldServices);
    runs_ = std::move(oldRuns);
    scheds_ = std::move(oldScheds);
    batches_ = std::move(oldBatches);
    if (oldCfg) cfg_ = std::move(*oldCfg);
    return staged;
  }
  // A grouped write of the old history must not land after the swap (runs.cpp): the swap
  // holds the writer's lock and counts as the newest write.
  uint64_t runsVersion = ++runsVersion_;
  std::unique_lock runsFile(runsFileMu_);
  Status done = finishImport(dir_, staging);
  runsFileVersion_ = std::max(runsFileVersion_, runsVersion);
  runsFile.unlock();
  mergeLogs(staging / "logs", dir_ / "logs");
  changed();
  return done;
}

void Store::tidyImportLeftovers() {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = utf8FromPath(e.path().filename());
    std::error_code typeEc;
    if (name.rfind(".import-", 0) != 0 || !e.is_directory(typeEc) || e.is_symlink(typeEc)) continue;
    if (fs::exists(e.path() / kCommitMark, typeEc)) {
      if (Status st = finishImport(dir_, e.path()); !st) {
        logLine("完成中断的工作区导入失败: " + st.error().message);
        continue;
      }
      fs::remove_all(e.path(), typeEc);
      logLine("已完成中断的工作区导入 " + name);
      continue;
    }
    // Not decided: nothing of it reached the workspace. A young one may belong to an import
    // still running in another process on the same folder.
    auto touched = e.last_write_time(typeEc);
    if (typeEc || now - touched < std::chrono::hours(1)) continue;
    fs::remove_all(e.path(), typeEc);
    if (!typeEc) logLine("已清理导入残留 " + name);
  }
}

}  // namespace tess
