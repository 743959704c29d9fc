#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/data_protection.h"
#include "store/records.h"
#include "store/revisions.h"
#include "store/seed.h"
#include "store/workspace.h"

namespace tess {

/// What a store is opened with besides its folder; the defaults are the production ones.
struct StoreOptions {
  /// Protects passwords at rest; null means the platform's protector for the current user.
  std::shared_ptr<DataProtector> protector;
  /// The built-in library; null means the one compiled into the executable.
  const SeedLibrary* seed = nullptr;
};

/// A document record with the text of its file.
struct DocText {
  Doc doc;
  std::string content;
};

class Store;

/// Whether recording a schedule's start attempt also moves its next time on.
enum class SchedAdvance { Keep, Next };

/// The error of a schedule id that names no schedule.
inline constexpr char kNoSchedule[] = "定时任务不存在";

/// Opens the data directory `dir`: creates its folders, fills it from the built-in library when
/// it has no catalog.json, and loads every record file.
Result<std::unique_ptr<Store>> newStore(const std::filesystem::path& dir, StoreOptions opts = {});

/// The data directory and every record in it, behind one read/write lock. Readers get copies;
/// every change is on disk (written whole through a temporary file) when it returns success.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Absolute path of the data directory.
  const std::filesystem::path& Dir() const { return dir_; }

  /// Sets the listener told after every successful save of a record list; it runs with the
  /// store's lock held, so it must return at once and never call back into the store.
  void SetOnChange(std::function<void()> fn);
  /// Adds a listener told, like the one above, after every successful save of a record list,
  /// with the list's name: "catalog", "hosts", "services", "runs", "schedules" or "batches", or
  /// "workspace" when an import replaced them all. Same rules: it must return at once.
  void AddListListener(std::function<void(std::string_view list)> fn);

  // Configuration (config.json).

  /// A copy of the configuration.
  tess::Config Config() const;
  /// Sets the update source and writes config.json.
  Status SetUpdateSource(const std::string& source);
  /// Takes new cloud settings, keeping the stored password when `cloud.password` is empty and
  /// the stored last-result fields always; writes config.json.
  Status SetCloud(const CloudBackup& cloud);
  /// The operator's message for a password of `owner` ("主机 x", "云备份") that can't be
  /// unprotected; it names where the key is expected.
  std::string UnreadablePasswordMessage(const std::string& owner) const;
  /// The same for a host's private key or its passphrase.
  std::string UnreadableKeyMessage(const std::string& owner) const;
  /// Records the outcome of a backup attempt (time now); a write failure is ignored.
  void CloudResult(const std::string& name, int64_t size, const std::string& msg);

  // Built-in library and companion files.

  /// Makes sure every file `script` needs exists below scripts/, restoring missing ones from
  /// the library, and completes `script.files`; answers the restored catalog paths.
  Result<std::vector<std::string>> EnsureFiles(tess::Script& script);
  /// Writes one file below scripts/ at the confined path `rel`. Takes no lock.
  Status PutScriptFile(const std::string& rel, std::string_view bytes);

  // Scripts and documents.

  /// A copy of the script list in catalog order.
  std::vector<tess::Script> Scripts() const;
  /// A copy of the script with `id`.
  std::optional<tess::Script> Script(const std::string& id) const;
  /// The bytes of scripts/<file> (confined). Takes no lock.
  Result<std::string> ScriptContent(const std::string& file) const;
  /// The first script other than `exceptId` that uses `file` (compared as the store resolves
  /// paths) as its own file or as a companion.
  std::optional<tess::Script> FileUser(const std::string& file, const std::string& exceptId) const;
  /// Saves a script; non-empty `content` replaces its file, keeping the old text as a revision.
  /// A script that takes a file another script uses is refused (error code EEXIST) with the
  /// operator's message naming that script.
  Status UpsertScript(const std::string& content, tess::Script script);
  /// Removes a script (and, when custom, the files no other script uses) together with its
  /// revisions.
  Status DeleteScript(const std::string& id);

  /// A copy of the document list.
  std::vector<Doc> Docs() const;
  /// The document with `id` and the text of its file.
  Result<DocText> DocContent(const std::string& id) const;
  /// Writes docs/<base name of file> and creates or updates the document record.
  Status UpsertDoc(const std::string& id, const std::string& title, const std::string& file,
                   bool custom, const std::string& content);
  /// Removes a document (and, when custom, its file).
  Status DeleteDoc(const std::string& id);

  // Hosts.

  /// Copies of the hosts with every set password, private key and passphrase replaced by the
  /// mask.
  std::vector<tess::Host> Hosts() const;
  /// A copy of the host with its real password, for the executing parts only.
  std::optional<tess::Host> Host(const std::string& id) const;
  /// Creates or replaces a host, filling transport and port and keeping the stored password
  /// when the new one is empty or the mask, and the stored key (with its passphrase) likewise
  /// while the host logs in with a key. A jump host that is missing or would make a chain or a
  /// loop is refused (EINVAL).
  Status UpsertHost(tess::Host host);
  /// Records a probe's outcome with the time now.
  Status SetHostProbe(const std::string& id, const std::string& status, const std::string& probeOS);
  /// Removes a host.
  Status DeleteHost(const std::string& id);

  // Services.

  /// A copy of the service list.
  std::vector<tess::Service> Services() const;
  /// A copy of the service with `id`.
  std::optional<tess::Service> Service(const std::string& id) const;
  /// Creates or replaces a service; an empty id is filled in `svc` with a new "svc" id.
  Status UpsertService(tess::Service& svc);
  /// Removes a service and unlinks it from every script.
  Status DeleteService(const std::string& id);

  // Runs. A run record is shared with the runner while the run is live; its end fields change
  // only through EndRun, under the store's lock.

  /// Puts a new run at the head of the history, dropping (with their logs) runs past 200, and
  /// returns once runs.json holds it on the disk. Starts and ends that come while a write is
  /// under way share the next one (group commit), so a batch of starts costs few writes.
  void AddRun(std::shared_ptr<tess::Run> run);
  /// The same for several runs at once (the last is the newest), with one write.
  void AddRuns(const std::vector<std::shared_ptr<tess::Run>>& runs);
  /// Copies of the run records, newest first.
  std::vector<tess::Run> Runs() const;
  /// A copy of the run with `id`.
  std::optional<tess::Run> Run(const std::string& id) const;
  /// A copy of a shared run record, made under the lock.
  tess::Run RunSnapshot(const std::shared_ptr<const tess::Run>& run) const;
  /// Sets status, exit code and end time (now) of a run record together.
  void EndRun(const std::shared_ptr<tess::Run>& run, const std::string& status, int64_t exitCode);
  /// Writes the run history after a run ended, grouped as AddRun's; a write failure is
  /// ignored (the next write catches up).
  void FinishRun(const std::shared_ptr<tess::Run>& run);
  /// The same after several runs ended, with one write.
  void FinishRuns(const std::vector<std::shared_ptr<tess::Run>>& runs);
  /// The whole log file of a run; an id that is not a plain name reads as a missing file.
  Result<std::string> RunLog(const std::string& id) const;
  /// The path of a run's log file; empty for an id that is not a plain name.
  std::filesystem::path RunLogPath(const std::string& id) const;
  /// Marks a queued run as running from `now` and writes the history.
  void StartQueuedRun(const std::shared_ptr<tess::Run>& run, Time now);

  // Batches (batches.json), newest first, at most kMaxBatches.

  /// Puts a new batch at the head of the list, dropping those past kMaxBatches, and writes
  /// the list.
  Status AddBatch(const tess::Batch& batch);
  /// Copies of the batches, newest first.
  std::vector<tess::Batch> Batches() const;
  /// A copy of the batch with `id`.
  std::optional<tess::Batch> Batch(const std::string& id) const;

  // Run limits (config.json).

  /// Sets the runner's limits (0: the default) and writes config.json.
  Status SetRunLimits(int64_t maxRuns, int64_t maxRunsPerHost);

  // Schedules (schedules.json), in creation order. Every change writes the whole list and, when
  // the write succeeded, tells the change listener. `now` is the caller's clock.

  /// A copy of the schedule list.
  std::vector<Schedule> Schedules() const;
  /// Saves `sched` as of `now`: a new "sched" id when it has none, `nextAt` from nextAfter; an
  /// existing id keeps its stored createdAt and last-attempt fields. `sched` becomes the stored form.
  Status UpsertSchedule(Schedule& sched, Time now);
  /// Removes a schedule; kNoSchedule for an unknown id.
  Status DeleteSchedule(const std::string& id);
  /// Records a start attempt at `now` (run id, status, message) and, with SchedAdvance::Next,
  /// moves `nextAt` on from `now`. Writes the list even when no schedule has `id`.
  Status SchedRecord(const std::string& id, const std::string& runId, const std::string& status,
                     const std::string& msg, SchedAdvance advance, Time now);
  /// Copies the final `status` of run `runId` into the schedule's lastStatus while that run is
  /// still its last one; writes only when the status changed.
  Status SchedStatus(const std::string& id, const std::string& runId, const std::string& status);

  // Revisions of script files (revisions/<script id>/).

  /// The revisions of a script, newest first; empty when it has none.
  std::vector<Revision> Revisions(const std::string& scriptId) const;
  /// The content kept in one revision.
  Result<std::string> RevisionContent(const std::string& scriptId, const std::string& rev) const;
  /// Writes a revision's content back over the script file, keeping the replaced text.
  Status RestoreRevision(const std::string& scriptId, const std::string& rev);

  // The workspace as a whole (workspace.cpp, workspace_swap.cpp). The package format itself
  // lives in transfer/.

  /// The record counts and the total size of the workspace's files.
  WorkspaceInfo Info() const;
  /// Copies of all records for a package, host and cloud passwords blanked.
  WorkspaceSnapshot ExportSnapshot() const;
  /// Replaces the workspace with a checked package extracted into `staging` (a folder inside
  /// the data directory that the caller deletes afterwards): empty passwords take the live
  /// ones of the same host id and the live cloud password, the folders scripts, docs, runs and
  /// revisions are swapped in, log files other than app.log merged, and every record saved.
  Status ImportStaged(const std::filesystem::path& staging, ImportedWorkspace ws);
  /// Empties the folders and record lists; configuration and logs stay.
  Status Clear();
  /// Clear, then the built-in library again.
  Status Reset();

 private:
  friend Result<std::unique_ptr<Store>> newStore(const std::filesystem::path&, StoreOptions);

  Store(std::filesystem::path dir, std::shared_ptr<DataProtector> protector,
        const SeedLibrary& seedLib);

  Status open();
  void removeTempFiles();
  Status loadRecords();
  void unprotectPasswords();
  /// Refuses a jump host that does not exist, is the host itself, or makes a chain or a loop.
  Status checkJumpHost(const tess::Host& host) const;
  void appendRestartLine(const std::string& id) const;
  /// Unprotects a stored password in place; one the key can't read moves to `sealed`, with
  /// `unreadable` set, and the failure comes back.
  Status revealPassword(std::string& password, bool& unreadable, std::string& sealed) const;
  /// Unprotects a host's private key and passphrase in place; when either can't be read, both
  /// move to their sealed fields and `keyUnreadable` is set.
  void revealKey(tess::Host& h) const;

  // The save operations run inside a locked operation (exclusive lock held by the caller).
  Status saveCatalog();
  Status saveHosts();
  Status saveServices();
  Status saveRuns();
  Status saveScheds();
  Status saveConfig();
  Status saveBatches();
  // The same records written into another folder (an import's staging folder).
  Status writeCatalog(const std::filesystem::path& base) const;
  Status writeHosts(const std::filesystem::path& base) const;
  Status writeServices(const std::filesystem::path& base) const;
  Status writeRuns(const std::filesystem::path& base) const;
  Status writeScheds(const std::filesystem::path& base) const;
  Status writeConfig(const std::filesystem::path& base) const;
  Status writeBatches(const std::filesystem::path& base) const;
  // With the exclusive lock held: notes the end of a batch's run in its batch record; answers
  // that batch, or null when no batch holds the run.
  const tess::Batch* noteBatchEnd(const tess::Run& run);
  // Start-up only: completes the imports a crash interrupted after they were decided and
  // deletes the staging folders of undecided ones once they are an hour old.
  void tidyImportLeftovers();
  void changed(std::string_view list = "workspace");
  // Keeps `old` as a revision of script `id`; failures are silent. Exclusive lock held.
  void addRevisionLocked(const std::string& id, const std::string& old);
  // The body of Clear; exclusive lock held.
  Status clearLocked();

  std::filesystem::path scriptsDir() const { return dir_ / "scripts"; }
  // scripts/<cleanRel(rel)>, or an error when nothing usable remains of `rel`.
  Result<std::filesystem::path> scriptPath(const std::string& rel) const;
  std::filesystem::path revisionsDir(const std::string& scriptId) const;

  const std::filesystem::path dir_;
  const std::shared_ptr<DataProtector> protector_;
  const SeedLibrary& seedLib_;

  mutable std::shared_mutex mu_;
  // Group commit of runs.json (runs.cpp). `runsVersion_` counts changes of the history;
  // `commitRuns` writes a copy taken under the shared lock, outside it, so readers never wait
  // for the disk. `runsSaveMu_` guards the two fields after it; `runsFileMu_` makes one writer
  // of runs.json at a time and is taken after mu_, never before it.
  std::atomic<uint64_t> runsVersion_{0};
  std::mutex runsSaveMu_;
  std::condition_variable runsSaveCv_;
  uint64_t runsDurable_ = 0;  // the newest change a finished write held
  bool runsWriting_ = false;
  std::mutex runsFileMu_;
  uint64_t runsFileVersion_ = 0;  // the change runs.json holds (runsFileMu_)
  // Without mu_: returns once a write holding change `version` has finished.
  void commitRuns(uint64_t version);
  // With mu_ held exclusively: puts a run at the head of the history, dropping the oldest.
  void addRunLocked(std::shared_ptr<tess::Run> run);
  Catalog cat_;
  std::vector<tess::Host> hosts_;
  std::vector<tess::Service> services_;
  std::vector<std::shared_ptr<tess::Run>> runs_;  // newest first, at most kMaxRuns
  std::vector<Schedule> scheds_;
  std::vector<tess::Batch> batches_;  // newest first, at most kMaxBatches
  std::chrono::steady_clock::time_point batchesSavedAt_;  // last write of batches.json
  tess::Config cfg_;
  std::function<void()> onChange_;
  std::vector<std::function<void(std::string_view)>> listListeners_;
};

/// How many runs the history keeps.
inline constexpr size_t kMaxRuns = 200;
/// How many batches the batch list keeps.
inline constexpr size_t kMaxBatches = 200;
/// The line added to the log of a run still queued when the program stopped.
inline constexpr char kQueuedAtRestart[] = "[已取消] 程序重启前该执行仍在排队，未曾开始";
/// The text that stands in for a stored host password.
inline constexpr std::string_view kPasswordMask = "******";

}  // namespace tess
