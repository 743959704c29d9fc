#include "store/store.h"

#include <mutex>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "platform/utf8_paths.h"
#include "store/record_files.h"

namespace tess {
namespace {

bool fileExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);  // a file that can't be examined counts as missing
}

// Loads `name` into `out` when it exists; the error reads "load <what>: <cause>".
template <typename T>
Status loadOptional(const std::filesystem::path& dir, const char* name, const char* what, T& out) {
  std::filesystem::path path = dir / name;
  if (!fileExists(path)) return {};
  if (Status st = loadJSON(path, out); !st) return st.error().wrap(std::string("load ") + what + ": ");
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> NewStore(const std::filesystem::path& dir, StoreOptions opts) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return Error("data directory " + utf8FromPath(dir) + ": " + ec.message(), ec.value());
  std::shared_ptr<DataProtector> protector =
      opts.protector ? std::move(opts.protector) : newDataProtector();
  const SeedLibrary& lib = opts.seed ? *opts.seed : builtinSeed();
  abs = abs.lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path())
    abs = abs.parent_path();  // "data/" names the same folder as "data"
  std::unique_ptr<Store> s(new Store(abs, std::move(protector), lib));
  if (Status st = s->open(); !st) return st.error();
  return s;
}

Store::Store(std::filesystem::path dir, std::shared_ptr<DataProtector> protector,
             const SeedLibrary& seedLib)
    : dir_(std::move(dir)), protector_(std::move(protector)), seedLib_(seedLib) {}

Status Store::open() {
  tidyImportLeftovers();
  for (const std::filesystem::path& d :
       {dir_, dir_ / "scripts", dir_ / "docs", dir_ / "runs", dir_ / "revisions"})
    TESS_TRY(makeDirs(d));
  TESS_TRY(seed(dir_, seedLib_.tree()));
  TESS_TRY(loadRecords());
  unprotectPasswords();
  return {};
}

Status Store::loadRecords() {
  if (Status st = loadJSON(dir_ / "catalog.json", cat_); !st)
    return st.error().wrap("load catalog: ");
  TESS_TRY(loadOptional(dir_, "hosts.json", "hosts", hosts_));
  std::vector<tess::Run> runs;
  TESS_TRY(loadOptional(dir_, "runs.json", "runs", runs));
  TESS_TRY(loadOptional(dir_, "services.json", "services", services_));
  TESS_TRY(loadOptional(dir_, "schedules.json", "schedules", scheds_));
  TESS_TRY(loadOptional(dir_, "config.json", "config", cfg_));
  // Nothing can still be running at start: those runs died with the previous process. The
  // change reaches runs.json with its next write.
  runs_.clear();
  for (tess::Run& r : runs) {
    if (r.status == "running") {
      r.status = "failed";
      r.exitCode = -1;
    }
    runs_.push_back(std::make_shared<tess::Run>(std::move(r)));
  }
  return {};
}

// A plain password loads as it is and gets protected at the next write. One that can't be
// unprotected (another user's key, a damaged value) loads empty: the start must not fail.
void Store::unprotectPasswords() {
  auto reveal = [this](std::string& password, const std::string& owner) {
    if (!isProtectedSecret(password)) return;
    Result<std::string> plain = protector_->unprotectSecret(password);
    if (plain) {
      password = std::move(*plain);
    } else {
      password.clear();
      logLine(owner + " 的密码无法解密，已置空: " + plain.error().message);
    }
  };
  for (tess::Host& h : hosts_) reveal(h.password, "主机 " + h.id);
  reveal(cfg_.cloud.password, "云备份");
}

void Store::SetOnChange(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(fn);
}

void Store::changed() {
  if (onChange_) onChange_();
}

Status Store::saveCatalog() {
  TESS_TRY(writeCatalog(dir_));
  changed();
  return {};
}

Status Store::writeCatalog(const std::filesystem::path& base) const {
  return saveJSON(base / "catalog.json", toJson(cat_));
}

Status Store::saveHosts() {
  TESS_TRY(writeHosts(dir_));
  changed();
  return {};
}

Status Store::writeHosts(const std::filesystem::path& base) const {
  std::vector<tess::Host> out = hosts_;
  for (tess::Host& h : out) {
    if (h.password.empty()) continue;
    Result<std::string> sealed = protector_->protectSecret(h.password);
    if (!sealed) return sealed.error().wrap("protect password of host " + h.id + ": ");
    h.password = std::move(*sealed);
  }
  return saveJSON(base / "hosts.json", toJsonList(out));
}

Status Store::saveServices() {
  TESS_TRY(writeServices(dir_));
  changed();
  return {};
}

Status Store::writeServices(const std::filesystem::path& base) const {
  return saveJSON(base / "services.json", toJsonList(services_));
}

Status Store::saveRuns() {
  TESS_TRY(writeRuns(dir_));
  changed();
  return {};
}

Status Store::writeRuns(const std::filesystem::path& base) const {
  std::vector<tess::Run> out;
  out.reserve(runs_.size());
  for (const auto& r : runs_) out.push_back(*r);
  return saveJSON(base / "runs.json", toJsonList(out));
}

Status Store::saveScheds() {
  TESS_TRY(writeScheds(dir_));
  changed();
  return {};
}

Status Store::writeScheds(const std::filesystem::path& base) const {
  return saveJSON(base / "schedules.json", toJsonList(scheds_));
}

// config.json is not a list: its writes never raise the change listener.
Status Store::saveConfig() { return writeConfig(dir_); }

Status Store::writeConfig(const std::filesystem::path& base) const {
  tess::Config out = cfg_;
  if (!out.cloud.password.empty()) {
    Result<std::string> sealed = protector_->protectSecret(out.cloud.password);
    if (!sealed) return sealed.error().wrap("protect cloud password: ");
    out.cloud.password = std::move(*sealed);
  }
  return saveJSON(base / "config.json", toJson(out));
}

tess::Config Store::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

Status Store::SetUpdateSource(const std::string& source) {
  std::unique_lock lock(mu_);
  cfg_.updateSource = source;
  return saveConfig();
}

Status Store::SetCloud(const CloudBackup& cloud) {
  std::unique_lock lock(mu_);
  CloudBackup next = cloud;
  if (next.password.empty()) next.password = cfg_.cloud.password;
  next.lastAt = cfg_.cloud.lastAt;
  next.lastName = cfg_.cloud.lastName;
  next.lastSize = cfg_.cloud.lastSize;
  next.lastMsg = cfg_.cloud.lastMsg;
  cfg_.cloud = std::move(next);
  return saveConfig();
}

void Store::cloudResult(const std::string& name, int64_t size, const std::string& msg) {
  std::unique_lock lock(mu_);
  cfg_.cloud.lastAt = Time::Now();
  cfg_.cloud.lastName = name;
  cfg_.cloud.lastSize = size;
  cfg_.cloud.lastMsg = msg;
  (void)saveConfig();
}

Result<std::filesystem::path> Store::scriptPath(const std::string& rel) const {
  std::string clean = cleanRel(rel);
  if (clean.empty()) return Error("invalid script path \"" + rel + "\"");
  return scriptsDir() / pathFromUtf8(clean);
}

std::filesystem::path Store::revisionsDir(const std::string& scriptId) const {
  return dir_ / "revisions" / pathFromUtf8(scriptId);
}

}  // namespace tess
