#include "store/store.h"
#include "store/secret_params.h"

#include <fstream>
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

// The log of a run that was still queued says why it never started. A log that is not there
// (a damaged folder) is not created: the record alone tells the status.
void Store::appendRestartLine(const std::string& id) const {
  if (!isPlainSegment(id)) return;
  std::filesystem::path log = dir_ / "runs" / (id + ".log");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(log, ec))) return;
  std::ofstream out(log, std::ios::binary | std::ios::app);
  out << kQueuedAtRestart << '\n';
}

Result<std::unique_ptr<Store>> newStore(const std::filesystem::path& dir, StoreOptions opts) {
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
  removeTempFiles();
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
  TESS_TRY(loadOptional(dir_, "batches.json", "batches", batches_));
  // Nothing can still be running at start: those runs died with the previous process, and
  // runs still waiting for a slot never started. The change reaches runs.json with its next
  // write.
  runs_.clear();
  for (tess::Run& r : runs) {
    if (r.status == "running") {
      r.status = "failed";
      r.exitCode = -1;
    } else if (r.status == "queued") {
      r.status = "canceled";
      r.exitCode = -1;
      appendRestartLine(r.id);
    }
    runs_.push_back(std::make_shared<tess::Run>(std::move(r)));
  }
  for (const auto& r : runs_) noteBatchEnd(*r);
  return {};
}

// A plain password loads as it is and gets protected at the next write. One that can't be
// unprotected (a missing key file, another user's key, a damaged value) must not fail the
// start, and must not be lost either: the right key may come back. It is kept as stored and
// written back unchanged until the operator saves a new password.
Status Store::revealPassword(std::string& password, bool& unreadable, std::string& sealed) const {
  unreadable = false;
  sealed.clear();
  if (!isProtectedSecret(password)) return Status{};
  Result<std::string> plain = protector_->unprotectSecret(password);
  if (plain) {
    password = std::move(*plain);
    return Status{};
  }
  sealed = std::move(password);
  password.clear();
  unreadable = true;
  return plain.error();
}

void Store::revealKey(tess::Host& h) const {
  const std::string storedKey = h.privateKey, storedPhrase = h.passphrase;
  bool keyLost = false, phraseLost = false;
  Status key = revealPassword(h.privateKey, keyLost, h.sealedPrivateKey);
  Status phrase = revealPassword(h.passphrase, phraseLost, h.sealedPassphrase);
  h.keyUnreadable = keyLost || phraseLost;
  if (!h.keyUnreadable) return;
  // Both wait as they were stored, so that the right key file, once back, reads them together.
  h.privateKey.clear();
  h.passphrase.clear();
  h.sealedPrivateKey = storedKey;
  h.sealedPassphrase = storedPhrase;
  logLine("主机 " + h.id + " 的私钥或口令无法解密，原值保留（密钥 " + protector_->keyLocation() + "）: " +
          (key ? phrase.error().message : key.error().message));
}

void Store::unprotectPasswords() {
  auto reveal = [this](std::string& password, bool& unreadable, std::string& sealed,
                       const std::string& owner) {
    Status st = revealPassword(password, unreadable, sealed);
    if (st) return;
    logLine(owner + " 的密码无法解密，原值保留（密钥 " + protector_->keyLocation() +
            "）: " + st.error().message);
  };
  for (tess::Host& h : hosts_) {
    reveal(h.password, h.passwordUnreadable, h.sealedPassword, "主机 " + h.id);
    revealKey(h);
  }
  reveal(cfg_.cloud.password, cfg_.cloud.passwordUnreadable, cfg_.cloud.sealedPassword, "云备份");
  // A schedule's secret value that can't be unprotected stays sealed in place: it is written
  // back unchanged and a run refuses to hand it to a script.
  for (Schedule& s : scheds_)
    for (auto& [name, value] : s.env) {
      if (!isProtectedSecret(value)) continue;
      Result<std::string> plain = protector_->unprotectSecret(value);
      if (plain)
        value = std::move(*plain);
      else
        logLine("定时任务 " + s.id + " 的参数 " + name + " 无法解密，原值保留（密钥 " +
                protector_->keyLocation() + "）: " + plain.error().message);
    }
  // Run records written before their script marked a parameter secret may hold its value in
  // the clear; they are masked now and written so at the next save of the history.
  for (auto& r : runs_)
    if (const tess::Script* s = findScript(cat_.scripts, r->scriptId))
      r->env = maskSecretEnv(*s, std::move(r->env));
}

std::string Store::UnreadableKeyMessage(const std::string& owner) const {
  return owner + " 的私钥或私钥口令无法解密：密钥 " + protector_->keyLocation() +
         " 缺失或不是保存时所用的密钥。请恢复该密钥文件，或重新填写私钥并保存";
}

std::string Store::UnreadablePasswordMessage(const std::string& owner) const {
  return owner + " 的密码无法解密：密钥 " + protector_->keyLocation() +
         " 缺失或不是保存密码时所用的密钥。请恢复该密钥文件，或重新输入密码并保存";
}

// Nothing writes yet at start, so every temporary file found is a leftover of a write that a
// crash or a kill cut short; its final file is whole either way (the old or the new bytes).
void Store::removeTempFiles() {
  auto sweep = [](const std::filesystem::path& dir, bool recurse) {
    std::error_code ec;
    std::vector<std::filesystem::path> gone;
    if (recurse) {
      for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
           it.increment(ec))
        if (!it->is_directory(ec) && isTempName(it->path().filename().string()))
          gone.push_back(it->path());
    } else {
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Older versions wrote record files through a fixed "<name>.tmp".
        if (!it->is_directory(ec) && (isTempName(name) || name.ends_with(".json.tmp")))
          gone.push_back(it->path());
      }
    }
    for (const std::filesystem::path& p : gone) std::filesystem::remove(p, ec);
  };
  sweep(dir_, false);
  for (const char* folder : {"scripts", "docs", "revisions"}) sweep(dir_ / folder, true);
}

void Store::SetOnChange(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  onChange_ = std::move(fn);
}

void Store::AddListListener(std::function<void(std::string_view list)> fn) {
  std::unique_lock lock(mu_);
  listListeners_.push_back(std::move(fn));
}

void Store::changed(std::string_view list) {
  if (onChange_) onChange_();
  for (const auto& fn : listListeners_) fn(list);
}

Status Store::saveCatalog() {
  TESS_TRY(writeCatalog(dir_));
  changed("catalog");
  return {};
}

Status Store::writeCatalog(const std::filesystem::path& base) const {
  return saveJSON(base / "catalog.json", toJson(cat_));
}

Status Store::saveHosts() {
  TESS_TRY(writeHosts(dir_));
  changed("hosts");
  return {};
}

Status Store::writeHosts(const std::filesystem::path& base) const {
  std::vector<tess::Host> out = hosts_;
  for (tess::Host& h : out) {
    h.passwordUnreadable = false;
    if (h.password.empty()) {
      h.password = std::move(h.sealedPassword);  // kept exactly as it was stored
      continue;
    }
    Result<std::string> sealed = protector_->protectSecret(h.password);
    if (!sealed) return sealed.error().wrap("protect password of host " + h.id + ": ");
    h.password = std::move(*sealed);
  }
  for (tess::Host& h : out) {
    h.keyUnreadable = false;
    for (auto [value, kept] : {std::pair{&h.privateKey, &h.sealedPrivateKey},
                               std::pair{&h.passphrase, &h.sealedPassphrase}}) {
      if (value->empty()) {
        *value = std::move(*kept);  // kept exactly as it was stored
        continue;
      }
      Result<std::string> sealed = protector_->protectSecret(*value);
      if (!sealed) return sealed.error().wrap("protect private key of host " + h.id + ": ");
      *value = std::move(*sealed);
    }
  }
  return saveJSON(base / "hosts.json", toJsonList(out));
}

Status Store::saveServices() {
  TESS_TRY(writeServices(dir_));
  changed("services");
  return {};
}

Status Store::writeServices(const std::filesystem::path& base) const {
  return saveJSON(base / "services.json", toJsonList(services_));
}

Status Store::saveRuns() {
  // The caller holds the exclusive lock: this copy is the newest, and grouped writes that
  // took an older one do not write it over (runs.cpp).
  uint64_t version = ++runsVersion_;
  {
    std::lock_guard file(runsFileMu_);
    TESS_TRY(writeRuns(dir_));
    runsFileVersion_ = std::max(runsFileVersion_, version);
  }
  changed("runs");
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
  changed("schedules");
  return {};
}

Status Store::writeScheds(const std::filesystem::path& base) const {
  // The values of secret parameters are protected at rest as host passwords are.
  std::vector<Schedule> out = scheds_;
  for (Schedule& sc : out) {
    const tess::Script* script = findScript(cat_.scripts, sc.scriptId);
    if (!script) continue;
    for (auto& [name, value] : sc.env) {
      // A value still sealed could not be read at start and goes back as it was.
      if (value.empty() || !isSecretParam(*script, name) || isProtectedSecret(value)) continue;
      Result<std::string> sealed = protector_->protectSecret(value);
      if (!sealed) return sealed.error().wrap("protect parameter " + name + " of schedule " + sc.id + ": ");
      value = std::move(*sealed);
    }
  }
  return saveJSON(base / "schedules.json", toJsonList(out));
}

// config.json is not a list: its writes never raise the change listener.
Status Store::saveConfig() { return writeConfig(dir_); }

Status Store::writeConfig(const std::filesystem::path& base) const {
  tess::Config out = cfg_;
  if (out.cloud.password.empty()) {
    out.cloud.password = std::move(out.cloud.sealedPassword);  // kept exactly as it was stored
  } else {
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
  next.passwordUnreadable = false;
  next.sealedPassword.clear();
  if (next.password.empty()) {
    next.password = cfg_.cloud.password;
    next.passwordUnreadable = cfg_.cloud.passwordUnreadable;
    next.sealedPassword = cfg_.cloud.sealedPassword;
  }
  next.lastAt = cfg_.cloud.lastAt;
  next.lastName = cfg_.cloud.lastName;
  next.lastSize = cfg_.cloud.lastSize;
  next.lastMsg = cfg_.cloud.lastMsg;
  cfg_.cloud = std::move(next);
  return saveConfig();
}

void Store::CloudResult(const std::string& name, int64_t size, const std::string& msg) {
  std::unique_lock lock(mu_);
  cfg_.cloud.lastAt = Time::now();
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
