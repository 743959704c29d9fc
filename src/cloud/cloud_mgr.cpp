/*
 * Backs up, restores, lists and deletes workspace packages in a WebDAV folder. Trigger sets one
 * flag. A loop thread turns that flag into a deadline, and once the quiet time passes it starts
 * AutoBackup on the task group. Backup and Restore share mu_ through a try-lock, so a second one
 * fails at once. Most operations read the cloud settings from the store when they start.
 */
#include "cloud/cloud_mgr.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "core/log.h"
#include "core/thread_guard.h"
#include "store/store.h"
#include "transfer/workspace_package.h"
#include "transfer/zip_reader.h"

namespace tess {

// For example, "tessaline-x.zip" passes, while "tessaline-a/b.zip" and "tessaline-..zip" fail.
bool validBackupName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.starts_with("tessaline-") && name.ends_with(".zip") &&
         name.find("..") == std::string_view::npos;
}

std::string backupName(Time t) {
  const int64_t ns = t.unixNano();
  // For ns = 1,700,000,000,123,456,789 this gives secs = 1,700,000,000, and the next line gives ms
  // = 123.
  const int64_t secs = ns / 1'000'000'000;
  const int ms = static_cast<int>((ns / 1'000'000) % 1000);
  const std::tm local = localFields(secs).tm;
  char buf[64];
  std::snprintf(buf, sizeof buf, "tessaline-%04d%02d%02d-%02d%02d%02d.%03d.zip",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, ms);
  return buf;
}

CloudManager::CloudManager(Store& store, StopAllRuns stopRuns, CloudManagerOptions opts)
    : store_(store), stopRuns_(std::move(stopRuns)), opts_(std::move(opts)), dav_(opts_.dav) {
  loop_ = std::jthread([this](std::stop_token stop) {
    guardThread("cloud backup loop", [this, &stop] { loop(stop); });
  });
}

CloudManager::~CloudManager() {
  loop_.request_stop();
  loop_.join();
  autoRuns_.wait();
}

void CloudManager::Trigger() {
  {
    std::lock_guard lock(chMu_);
    signal_ = true;  // a signal already waiting stands for this one too
  }
  chCv_.notify_one();
}

// Every signal restarts the timer, so the backup runs one debounce after the last change of a
// burst. A backup the timer already started is not affected by later signals.
void CloudManager::loop(const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(chMu_);
  std::optional<Clock::time_point> due;
  for (;;) {
    if (stop.stop_requested()) return;
    // A pending signal moves the deadline to a full debounce from now. With a 60 s debounce and
    // changes at 0 s and 50 s, the backup starts at 110 s.
    if (signal_) {
      signal_ = false;
      due = Clock::now() + opts_.debounce;
      continue;
    }
    if (!due) {
      chCv_.wait(lock, stop, [&] { return signal_; });
      continue;
    }
    // True means a signal came before the deadline, so the loop goes round and restarts the timer.
    // False means a timeout or a stop.
    if (chCv_.wait_until(lock, stop, *due, [&] { return signal_; })) continue;
    if (stop.stop_requested()) return;
    due.reset();
    startAuto();
  }
}

void CloudManager::startAuto() {
  autoRuns_.spawnOrRun("cloud backup", [this] { AutoBackup(); });
}

void CloudManager::AutoBackup() {
  CloudBackup c = store_.Config().cloud;
  // The settings are read again because they may have changed since the signal. Backup repeats the
  // address check but not the enabled one.
  if (!c.enabled || c.url.empty()) return;
  Result<std::string> name = Backup();
  if (name.ok()) {
    logLine("云自动备份完成: " + *name);
  } else {
    logLine("云自动备份失败: " + name.error().message);
  }
}

Result<std::string> CloudManager::Backup() {
  std::unique_lock busy(mu_, std::try_to_lock);
  if (!busy.owns_lock()) return Error(kCloudBusy);
  const CloudBackup c = store_.Config().cloud;
  if (c.url.empty()) return Error(kNoCloudURL);
  // Records the failure in the store with an empty name and size 0, then passes the error on. The
  // busy and missing-address errors above are not recorded.
  auto failed = [&](const Error& e) {
    store_.CloudResult("", 0, e.message);
    return e;
  };
  // Without it the server would answer 401, which hides the cause.
  if (c.passwordUnreadable) return failed(Error(store_.UnreadablePasswordMessage("云备份")));

  if (Status st = dav_.ensureDir(c); !st) return failed(st.error());
  std::string pkg;
  // The whole package is built in memory before the upload. The writer never fails, so an error
  // here comes from the export itself.
  Status packed = exportWorkspace(store_, [&pkg](std::string_view bytes) {
    pkg.append(bytes);
    return Status{};
  });
  if (!packed) return failed(packed.error().wrap("打包工作区失败: "));

  const std::string name = backupName(now());
  const int64_t size = static_cast<int64_t>(pkg.size());
  Result<HttpResponse> put = dav_.dav("PUT", davURL({c.dir, name}, c), std::move(pkg), "", c);
  if (!put) return failed(put.error());
  // 200, 201 and 204 all count as stored; any other status becomes an error through davErr.
  if (put->status != 201 && put->status != 200 && put->status != 204) return failed(davErr(*put));
  store_.CloudResult(name, size, "ok");
  Prune(c);
  return name;
}

void CloudManager::Prune(const CloudBackup& c) {
  // With keep = 3 and five listed items, indexes 3 and 4 are deleted, the tail of the listing. A
  // keep of 0 or less means 10.
  const size_t keep = c.keep <= 0 ? 10 : static_cast<size_t>(c.keep);
  Result<std::vector<CloudItem>> items = dav_.list(c);
  if (!items) {
    logLine("云备份清理列目录失败: " + items.error().message);
    return;
  }
  for (size_t i = keep; i < items->size(); ++i)
    (void)dav_.dav("DELETE", davURL({c.dir, (*items)[i].name}, c), "", "", c);
}

Status CloudManager::Restore(const std::string& name) {
  // The name is checked before the lock, so a bad name gets kBadBackupName even while another task
  // holds mu_.
  if (!validBackupName(name)) return Error(kBadBackupName);
  std::unique_lock busy(mu_, std::try_to_lock);
  if (!busy.owns_lock()) return Error(kCloudBusy);
  const CloudBackup c = store_.Config().cloud;
  if (c.url.empty()) return Error(kNoCloudURL);
  if (c.passwordUnreadable) return Error(store_.UnreadablePasswordMessage("云备份"));

  Result<HttpResponse> got =
      dav_.dav("GET", davURL({c.dir, name}, c), "", "", c, kMaxBackupDownload);
  if (!got) return got.error();
  if (got->status != 200) return davErr(*got);
  // A body past the cap arrives cut off and fails to open here.
  Result<std::unique_ptr<ZipArchive>> zip = ZipArchive::open(got->body);
  if (!zip) return zip.error().wrap("备份包不是有效 zip: ");
  // Runs are stopped only for a backup that passed every check.
  return importWorkspace(store_, **zip, [this] {
    if (stopRuns_) stopRuns_();
  });
}

// Unlike Backup and Restore, Remove, Test and List do not take mu_, so they can run alongside
// them.
Status CloudManager::Remove(const std::string& name) {
  if (!validBackupName(name)) return Error(kBadBackupName);
  const CloudBackup c = store_.Config().cloud;
  if (c.url.empty()) return Error(kNoCloudURL);
  if (c.passwordUnreadable) return Error(store_.UnreadablePasswordMessage("云备份"));
  Result<HttpResponse> del = dav_.dav("DELETE", davURL({c.dir, name}, c), "", "", c);
  if (!del) return del.error();
  // 404 is accepted, so deleting a backup that is already gone succeeds and a repeated delete does
  // no harm.
  if (del->status != 200 && del->status != 204 && del->status != 404) return davErr(*del);
  return Status{};
}

Status CloudManager::Test() {
  const CloudBackup c = store_.Config().cloud;
  if (c.passwordUnreadable) return Error(store_.UnreadablePasswordMessage("云备份"));
  return dav_.test(c);
}

Result<std::vector<CloudItem>> CloudManager::List(const CloudBackup& c) {
  if (c.passwordUnreadable) return Error(store_.UnreadablePasswordMessage("云备份"));
  return dav_.list(c);
}

std::unique_ptr<CloudManager> newCloudManager(Store& store, StopAllRuns stopRuns,
                                              CloudManagerOptions opts) {
  return std::make_unique<CloudManager>(store, std::move(stopRuns), std::move(opts));
}

}  // namespace tess
