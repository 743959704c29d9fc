// The store's side of a workspace import: the package was extracted into a staging folder and
// its records read and checked; this carries the passwords over and swaps the workspace.
#include <map>
#include <mutex>
#include <system_error>

#include "store/record_files.h"
#include "store/store.h"
#include "store/workspace.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

Error fsError(const std::string& what, const fs::path& p, const std::error_code& ec) {
  return Error(what + " " + p.string() + ": " + ec.message(), ec.value());
}

// Puts the staged folder (when there is one) in place of the live one. The live folder is
// first moved aside into the staging folder, which the caller deletes afterwards, so a failure
// here can put it back and the workspace keeps one complete version of the folder.
Status swapFolder(const fs::path& live, const fs::path& staged, const fs::path& aside) {
  std::error_code ec;
  bool hadLive = fs::exists(live, ec);
  if (hadLive) {
    fs::rename(live, aside, ec);
    if (ec) {
      // Moving aside is only a convenience: deleting in place is the fallback.
      fs::remove_all(live, ec);
      if (ec) return fsError("remove", live, ec);
      hadLive = false;
    }
  }
  auto putBack = [&] {
    if (!hadLive) return;
    std::error_code ignored;
    fs::remove_all(live, ignored);
    fs::rename(aside, live, ignored);
  };
  if (fs::is_directory(staged, ec)) {
    fs::rename(staged, live, ec);
    if (ec) {
      Error err = fsError("rename", staged, ec);
      putBack();
      return err;
    }
    return {};
  }
  if (Status st = makeDirs(live); !st) {
    putBack();
    return st;
  }
  return {};
}

// Merges the package's log files into the live logs folder; the live app.log is never
// replaced. Failures are passed over: logs are not part of the workspace's records.
void mergeLogs(const fs::path& staged, const fs::path& live) {
  (void)walkFiles(staged, WalkErrors::Skip, [&](const fs::path& p, const std::string& rel) {
    if (p.filename() == "app.log") return Status{};
    fs::path dest = live / fs::path(rel);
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
  // the store reads its own files; one that can't be unprotected counts as empty.
  auto reveal = [this](std::string& password) {
    if (!isProtectedSecret(password)) return;
    Result<std::string> plain = protector_->unprotectSecret(password);
    password = plain ? std::move(*plain) : std::string();
  };
  for (tess::Host& h : ws.hosts) reveal(h.password);
  if (ws.cfg) reveal(ws.cfg->cloud.password);

  std::map<std::string, std::string> livePasswords;
  std::string liveCloud;
  {
    std::shared_lock lock(mu_);
    for (const tess::Host& h : hosts_) livePasswords[h.id] = h.password;
    liveCloud = cfg_.cloud.password;
  }
  // Importing one's own export keeps the passwords of the hosts on both sides.
  for (tess::Host& h : ws.hosts) {
    if (!h.password.empty()) continue;
    if (auto it = livePasswords.find(h.id); it != livePasswords.end()) h.password = it->second;
  }
  if (ws.cfg && ws.cfg->cloud.password.empty()) ws.cfg->cloud.password = liveCloud;
  for (tess::Run& r : ws.runs) {
    if (r.status == "running") {
      r.status = "failed";
      r.exitCode = -1;
    }
  }

  std::unique_lock lock(mu_);
  for (const char* folder : {"scripts", "docs", "runs", "revisions"})
    TESS_TRY(
        swapFolder(dir_ / folder, staging / folder, staging / (std::string(".live-") + folder)));
  mergeLogs(staging / "logs", dir_ / "logs");

  cat_ = std::move(ws.cat);
  hosts_ = std::move(ws.hosts);
  services_ = std::move(ws.services);
  runs_.clear();
  for (tess::Run& r : ws.runs) runs_.push_back(std::make_shared<tess::Run>(std::move(r)));
  scheds_ = std::move(ws.scheds);
  if (ws.cfg) {
    cfg_ = std::move(*ws.cfg);
    TESS_TRY(saveConfig());
  }
  TESS_TRY(saveCatalog());
  TESS_TRY(saveHosts());
  TESS_TRY(saveServices());
  TESS_TRY(saveScheds());
  return saveRuns();
}

}  // namespace tess
