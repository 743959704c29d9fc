#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "core/task_group.h"
#include "core/time.h"
#include "exec/executor.h"
#include "exec/live_run.h"
#include "exec/run_request.h"

namespace tess {

class Store;

/// What a Runner is built with besides its store; the defaults are the production ones.
struct RunnerOptions {
  /// The clock of start times and end-line durations; null means Time::now.
  std::function<Time()> clock;
  /// The executors dispatched to; members left empty take the production ones.
  Executors executors;
  /// The name of the system the program runs on ("linux", "windows"); empty means this one.
  std::string localOS;
};

/// How many runs execute at once by default, and the range an operator may set.
inline constexpr int kDefaultMaxRuns = 32;
inline constexpr int kDefaultMaxRunsPerHost = 4;
inline constexpr int kMaxRunsLimit = 512;

/// The runner's limits on runs executing at once. A host (a record of the inventory, not this
/// machine) takes at most `perHost` of them, since hosts limit logins in progress.
struct RunLimits {
  int maxRuns = kDefaultMaxRuns;
  int perHost = kDefaultMaxRunsPerHost;
};

/// The limits stored in the configuration, 0 or out of range taking the default.
RunLimits runLimitsOf(const Config& cfg);

/// How many runs execute and how many wait for a slot.
struct RunLoad {
  int running = 0;
  int queued = 0;
};

/// The execution engine: checks and starts runs, carries each out on a task of its own,
/// and keeps every run started since the program began reachable as a `LiveRun`.
///
/// Locks: `mu_` guards only the map of live runs and is never held while a run's own lock
/// is taken or while waiting; a run's lock may be held while the store's is taken, never
/// the other way round.
class Runner {
 public:
  /// A runner over `store`, which must outlive it.
  explicit Runner(tess::Store& store, RunnerOptions opts = {});
  /// Cancels the runs still going and waits for their tasks (tests; the program never ends it).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Checks the request, creates the run record and its log file, and starts the run's task;
  /// returns the record as created ("running", exit code -1) at once. A run past the limits
  /// is created "queued" and starts, in order, when a slot is free. A failed start leaves
  /// nothing behind; its error is the operator's message.
  Result<Run> Start(RunRequest req);
  /// Starts several runs as `Start` does, in order, writing the history once for all of them;
  /// one answer per request.
  std::vector<Result<Run>> StartMany(std::vector<RunRequest> reqs);
  /// Triggers a run's cancellation (and closes its SSH connection); "执行不存在" for an
  /// unknown id. Harmless for a finished run. A queued run ends "canceled" and never starts.
  Status Cancel(const std::string& id);
  /// Cancels the runs with these ids that are still queued or running, the queued ones with
  /// one write of the history; answers how many it cancelled. Unknown ids are passed over.
  int CancelMany(const std::vector<std::string>& ids);
  /// Cancels every queued and running run and waits for them to end, at most `timeout`.
  void StopAll(std::chrono::milliseconds timeout);
  /// Sets the limits (already checked) and starts what they now let through.
  void SetLimits(RunLimits limits);
  /// The limits in force.
  RunLimits Limits() const;
  /// How many runs execute and wait now.
  RunLoad Load() const;
  /// Ends the program's runs: refuses every later `Start`, cancels the running runs as
  /// `StopAll` does and waits, at most `timeout` in all, until each has written its end lines
  /// and its record. Returns how many run tasks were still going at the deadline.
  int Shutdown(std::chrono::milliseconds timeout);
  /// The live state of a run started since the program began, or null.
  std::shared_ptr<LiveRun> Live(const std::string& id) const;

  /// The store the runs are recorded in.
  tess::Store& Store() { return store_; }

 private:
  // The run's task: execute, decide the status, write the end line, finish, save.
  void task(const std::shared_ptr<LiveRun>& l, Script script, const RunRequest& req,
            const Host& host);
  // Repairs the companion files and hands the run to its executor.
  ExecResult execute(std::stop_token cancel, LiveRun& l, Script script, const RunRequest& req,
                     const Host& host);
  // Ends a run whose task faulted: the fault line, "failed" with -1, the history saved.
  void fault(LiveRun& l, const std::string& what);
  bool closing() const;

  // A run waiting for a slot, with what its task needs.
  struct QueuedRun {
    std::shared_ptr<LiveRun> l;
    Script script;
    RunRequest req;
    Host host;
  };
  // A checked and recorded run, before its lines and its start or place in the queue.
  struct Prepared {
    QueuedRun q;
    bool now;         // it has a slot and starts at once
    size_t position;  // else its place in the queue
    std::string serviceLine;
  };
  // Checks the request and creates the run's record, log and live state; takes a slot when
  // one is free. `ahead` counts runs queued by the same call but not yet in the queue.
  Result<Prepared> prepare(RunRequest req, size_t ahead);
  // Writes the run's first lines and starts or queues it.
  void begin(Prepared p);
  // The key a run counts against in the per-host limit; empty for this machine.
  static std::string hostKey(const RunRequest& req);
  // With mu_ held: whether a run for `key` may start now.
  bool slotFree(const std::string& key) const;
  // With mu_ held: takes a slot for `key`.
  void takeSlot(const std::string& key);
  // Gives a run's slot back and starts the queued runs that fit now.
  void releaseSlot(const std::string& key);
  // Starts, in queue order, every queued run the limits let through.
  void dispatch();
  // Starts the run's task on a thread of its own (its slot is taken).
  void launch(QueuedRun q);
  // Ends runs that never left the queue: "[已取消]", the end line, "canceled"; one write of
  // the history for all.
  void endQueued(std::deque<QueuedRun> gone);
  // Takes every queued run out of the queue and ends it.
  void cancelQueued();

  // Time limits: one thread watches the deadlines of the runs that have one.
  void watchDeadline(const std::shared_ptr<LiveRun>& l, int64_t seconds);
  void forgetDeadline(const std::string& id);
  bool timedOut(const std::string& id);
  void deadlineLoop();

  tess::Store& store_;
  std::function<Time()> clock_;
  Executors exec_;
  std::string localOS_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<LiveRun>> live_;
  bool closing_ = false;  // set by Shutdown; guarded by mu_
  RunLimits limits_;                      // guarded by mu_
  std::deque<QueuedRun> queue_;           // guarded by mu_, oldest first
  int active_ = 0;                        // runs holding a slot; guarded by mu_
  std::map<std::string, int> perHost_;    // slots held per host; guarded by mu_

  std::mutex deadlineMu_;
  std::condition_variable deadlineCv_;
  std::multimap<std::chrono::steady_clock::time_point,
                std::pair<std::string, std::weak_ptr<LiveRun>>> deadlines_;
  std::set<std::string> timedOut_;        // runs whose limit passed; guarded by deadlineMu_
  bool deadlineStop_ = false;             // guarded by deadlineMu_
  std::thread deadlineThread_;            // started with the first time limit

  TaskGroup tasks_;  // run tasks still going
};

}  // namespace tess
