// The workspace as a whole: its figures, the snapshot a package is written from, and emptying
// it (Clear) or going back to the built-in library (Reset).
#include "store/workspace.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/utf8_paths.h"
#include "store/fs_error.h"
#include "store/record_files.h"
#include "store/store.h"
#include "store/secret_params.h"

namespace tess {
namespace {

namespace fs = std::filesystem;

// Reads a folder's whole listing before visiting anything, so entries go in sorted byte order and
// `rel` gains one "/"-joined segment per level, e.g. "runs", then "runs/a.log".
Status walkDir(const fs::path& dir, const std::string& rel, WalkErrors onError,
               const std::function<Status(const fs::path&, const std::string&)>& fn) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(utf8FromPath(it->path().filename()));
  // Under Skip a listing error passes over the whole folder, even names already read; under Stop
  // it becomes the walk's error.
  if (ec) {
    if (onError == WalkErrors::Skip) return {};
    return fsError("read folder", dir, ec);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    fs::path p = dir / pathFromUtf8(name);
    std::string r = rel.empty() ? name : rel + "/" + name;
    // Symbolic links are never followed: a package holds only what lies in the data directory.
    fs::file_status st = fs::symlink_status(p, ec);
    // An entry that cannot be stat'ed is passed over alone under Skip, and its siblings are still
    // visited.
    if (ec) {
      if (onError == WalkErrors::Skip) continue;
      return fsError("stat", p, ec);
    }
    // A temporary file left by a write that a kill cut short is no part of the workspace.
    if (fs::is_regular_file(st) && isTempName(name)) continue;
    // A link has link status rather than directory or regular-file status, so it is neither
    // descended into nor handed to `fn`.
    if (fs::is_directory(st)) {
      TESS_TRY(walkDir(p, r, onError, fn));
    } else if (fs::is_regular_file(st)) {
      TESS_TRY(fn(p, r));
    }
  }
  return {};
}

// Deletes `dir` with everything in it and creates it again empty.
Status emptyFolder(const fs::path& dir) {
  std::error_code ec;
  // remove_all on a missing folder reports no error, so a folder that never existed is simply
  // created.
  fs::remove_all(dir, ec);
  if (ec) return fsError("remove", dir, ec);
  return makeDirs(dir);
}

}  // namespace

Json toJson(const WorkspaceInfo& v) {
  Json j = Json::object();
  j["dir"] = v.dir;
  j["scripts"] = v.scripts;
  j["docs"] = v.docs;
  j["hosts"] = v.hosts;
  j["services"] = v.services;
  j["runs"] = v.runs;
  j["schedules"] = v.schedules;
  j["bytes"] = v.bytes;
  return j;
}

Status walkFiles(const fs::path& root, WalkErrors onError,
                 const std::function<Status(const fs::path&, const std::string&)>& fn) {
  std::error_code ec;
  // symlink_status makes a root that is itself a link count as missing; an error also gives a
  // non-directory status and so an empty success.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
  return walkDir(root, "", onError, fn);
}

WorkspaceInfo Store::Info() const {
  // The shared lock is held through the file walks too, so the counts and sizes come from one
  // moment relative to writers that lock exclusively.
  std::shared_lock lock(mu_);
  WorkspaceInfo info;
  info.dir = utf8FromPath(dir_);
  info.scripts = static_cast<int64_t>(cat_.scripts.size());
  info.docs = static_cast<int64_t>(cat_.docs.size());
  info.hosts = static_cast<int64_t>(hosts_.size());
  info.services = static_cast<int64_t>(services_.size());
  info.runs = static_cast<int64_t>(runs_.size());
  info.schedules = static_cast<int64_t>(scheds_.size());
  for (const char* folder : kWorkspaceFolders) {
    (void)walkFiles(dir_ / folder, WalkErrors::Skip, [&](const fs::path& p, const std::string&) {
      std::error_code ec;
      uintmax_t n = fs::file_size(p, ec);
      if (!ec) info.bytes += static_cast<int64_t>(n);
      return Status{};
    });
  }
  // The record files at the top of the data directory are counted by name; a missing one adds
  // nothing.
  for (const char* name : {"catalog.json", "hosts.json", "services.json", "runs.json",
                           "schedules.json", "config.json", "batches.json"}) {
    std::error_code ec;
    uintmax_t n = fs::file_size(dir_ / name, ec);
    if (!ec) info.bytes += static_cast<int64_t>(n);
  }
  return info;
}

WorkspaceSnapshot Store::ExportSnapshot() const {
  WorkspaceSnapshot s;
  {
    // The lock covers only the copying, and the secrets below are cleared on the copies, so the
    // live records keep theirs.
    std::shared_lock lock(mu_);
    s.dir = dir_;
    s.cat = cat_;
    s.hosts = hosts_;
    s.services = services_;
    s.runs.reserve(runs_.size());
    // runs_ holds shared pointers; each run is copied by value so that later changes to a live run
    // do not reach the snapshot.
    for (const auto& r : runs_) s.runs.push_back(*r);
    s.scheds = scheds_;
    s.batches = batches_;
    s.cfg = cfg_;
  }
  // Passwords never leave the machine in a package.
  for (tess::Host& h : s.hosts) {
    h.password.clear();
    // Clearing the unreadable flags too makes each blanked secret read as simply absent, which an
    // import of this package fills from the live host of the same id.
    h.passwordUnreadable = false;
    h.sealedPassword.clear();
    h.privateKey.clear();
    h.passphrase.clear();
    h.keyUnreadable = false;
    h.sealedPrivateKey.clear();
    h.sealedPassphrase.clear();
  }
  s.cfg.cloud.password.clear();
  s.cfg.cloud.passwordUnreadable = false;
  s.cfg.cloud.sealedPassword.clear();
  maskRunSecrets(s.cat.scripts, s.runs);
  maskScheduleSecrets(s.cat.scripts, s.scheds);
  return s;
}

// Expects mu_ held exclusively, as Clear and Reset take it. The logs folder is left alone. The
// folders are emptied before the records, so an error there returns with the in-memory records
// untouched.
Status Store::clearLocked() {
  for (const char* folder : {"scripts", "docs", "runs", "revisions"})
    TESS_TRY(emptyFolder(dir_ / folder));
  cat_.scripts.clear();
  cat_.docs.clear();
  hosts_.clear();
  services_.clear();
  runs_.clear();
  scheds_.clear();
  batches_.clear();
  // Each record file is rewritten from the now-empty collections, the runs file last.
  TESS_TRY(saveCatalog());
  TESS_TRY(saveHosts());
  TESS_TRY(saveServices());
  TESS_TRY(saveScheds());
  TESS_TRY(saveBatches());
  return saveRuns();
}

Status Store::Clear() {
  std::unique_lock lock(mu_);
  return clearLocked();
}

// After the clear writes an empty catalog, catalog.json is removed and the built-in library
// seeded, and the catalog is then read back from what catalog.json holds afterwards.
Status Store::Reset() {
  std::unique_lock lock(mu_);
  TESS_TRY(clearLocked());
  std::error_code ec;
  fs::remove(dir_ / "catalog.json", ec);
  if (ec) return fsError("remove", dir_ / "catalog.json", ec);
  TESS_TRY(seed(dir_, seedLib_.tree()));
  // cat_ is blanked so that loadCatalog starts from an empty catalog.
  cat_ = Catalog{};
  catalogChanged();
  return loadCatalog(dir_ / "catalog.json", cat_);
}

}  // namespace tess
