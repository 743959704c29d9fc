#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cloud/dav_client.h"
#include "core/result.h"
#include "core/task_group.h"
#include "core/time.h"
#include "store/records.h"

namespace tess {

class Store;

/// Stops every live run and returns once they have ended or its own time limit has passed; a
/// restore calls it just before it replaces the workspace.
using StopAllRuns = std::function<void()>;

/// What a cloud manager is built with besides its store and its way to stop the runs; the
/// defaults are the production ones.
struct CloudManagerOptions {
  /// Quiet time after the last change signal before the automatic backup runs.
  std::chrono::milliseconds debounce{60'000};
  /// Time limit, attempts and retry pauses of the WebDAV requests.
  DavOptions dav;
  /// The clock of backup names; null means Time::now.
  std::function<Time()> clock;
};

/// The answer to a second backup or restore while one runs.
inline constexpr char kCloudBusy[] = "已有备份/恢复任务进行中，请稍后再试";
/// The error of an operation that needs the server address when none is set.
inline constexpr char kNoCloudURL[] = "未配置云备份地址";
/// The error of a restore or delete whose name is not a backup name.
inline constexpr char kBadBackupName[] = "非法备份名";
/// The largest backup a restore downloads: 256 MiB.
inline constexpr int64_t kMaxBackupDownload = 256ll << 20;

/// True for a backup file name: "tessaline-" … ".zip", with no "/" and no "..".
bool validBackupName(std::string_view name);

/// The name of a backup made at `t`, in local time: tessaline-20250131-235959.123.zip.
std::string backupName(Time t);

/// The cloud backup manager: debounced automatic backups after changes, manual backups with
/// retention, restore and delete of the workspace packages kept in a WebDAV folder.
///
/// Threads: `Trigger` may be called from any thread (the store calls it with its lock held)
/// and never waits. A loop thread turns signals into one timer; when the timer runs out the
/// automatic backup runs on a thread of its own. `mu_` is only ever tried, so a second backup
/// or restore fails at once with kCloudBusy instead of waiting.
class CloudManager {
 public:
  /// A manager over `store`, which must outlive it, with its loop already started. A restore
  /// calls `stopRuns` (may be empty) before it replaces the workspace.
  CloudManager(Store& store, StopAllRuns stopRuns, CloudManagerOptions opts = {});
  /// Ends the loop, drops a pending timer and waits for an automatic backup still running.
  ~CloudManager();
  CloudManager(const CloudManager&) = delete;
  CloudManager& operator=(const CloudManager&) = delete;

  /// Asks for an automatic backup after the debounce; a signal already waiting absorbs it.
  void Trigger();

  /// The automatic backup (the timer's and the start-up one): backs up when backups are on and
  /// an address is set, and logs the outcome.
  void AutoBackup();

  /// Packs the workspace in memory, uploads it under a new name, records the outcome and
  /// prunes old backups; answers the new name.
  Result<std::string> Backup();

  /// Deletes the backups beyond `keep` (10 when 0 or less), oldest first; failures are ignored,
  /// a failed listing is logged.
  void Prune(const CloudBackup& c);

  /// Downloads backup `name`, stops the live runs and replaces the workspace with it.
  Status Restore(const std::string& name);

  /// Deletes backup `name` on the server; one already gone counts as deleted.
  Status Remove(const std::string& name);

  /// Tests the connection with the saved settings.
  Status Test();

  /// The backups in the remote folder of `c`, newest first.
  Result<std::vector<CloudItem>> List(const CloudBackup& c);

 private:
  void loop(const std::stop_token& stop);
  void startAuto();
  Time now() const { return opts_.clock ? opts_.clock() : Time::now(); }

  Store& store_;
  const StopAllRuns stopRuns_;
  const CloudManagerOptions opts_;
  const DavClient dav_;

  std::mutex mu_;  // one backup or restore at a time; only ever tried

  // The one-signal queue and the loop's state.
  std::mutex chMu_;
  std::condition_variable_any chCv_;
  bool signal_ = false;
  std::jthread loop_;  // asked to stop, and joined, by the destructor

  // Automatic backups started by the timer and still running.
  TaskGroup autoRuns_;
};

/// A manager with its loop started, as the shell builds it.
std::unique_ptr<CloudManager> newCloudManager(Store& store, StopAllRuns stopRuns,
                                              CloudManagerOptions opts = {});

}  // namespace tess
