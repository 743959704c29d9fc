#pragma once

#include <chrono>
#include <functional>
#include <map>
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
  /// The clock of start times and end-line durations; null means Time::Now.
  std::function<Time()> clock;
  /// The executors dispatched to; members left empty take the production ones.
  Executors executors;
  /// The name of the system the program runs on ("linux", "windows"); empty means this one.
  std::string localOS;
};

/// The execution engine: checks and starts runs, carries each out on a task of its own,
/// and keeps every run started since the program began reachable as a `liveRun`.
///
/// Locks: `mu_` guards only the map of live runs and is never held while a run's own lock
/// is taken or while waiting; a run's lock may be held while the store's is taken, never
/// the other way round.
class Runner {
 public:
  /// A runner over `store`, which must outlive it.
  explicit Runner(Store& store, RunnerOptions opts = {});
  /// Cancels the runs still going and waits for their tasks (tests; the program never ends it).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  /// Checks the request, creates the run record and its log file, and starts the run's task;
  /// returns the record as created ("running", exit code -1) at once. A failed start leaves
  /// nothing behind; its error is the operator's message.
  Result<Run> Start(RunRequest req);
  /// Triggers a run's cancellation (and closes its SSH connection); "执行不存在" for an
  /// unknown id. Harmless for a finished run.
  Status Cancel(const std::string& id);
  /// Cancels every running run and waits for them to end, at most `timeout`.
  void StopAll(std::chrono::milliseconds timeout);
  /// Ends the program's runs: refuses every later `Start`, cancels the running runs as
  /// `StopAll` does and waits, at most `timeout` in all, until each has written its end lines
  /// and its record. Returns how many run tasks were still going at the deadline.
  int Shutdown(std::chrono::milliseconds timeout);
  /// The live state of a run started since the program began, or null.
  std::shared_ptr<liveRun> Live(const std::string& id) const;

  /// The store the runs are recorded in.
  Store& store() { return store_; }

 private:
  // The run's task: execute, decide the status, write the end line, finish, save.
  void task(const std::shared_ptr<liveRun>& l, Script script, const RunRequest& req,
            const Host& host);
  // Repairs the companion files and hands the run to its executor.
  ExecResult execute(std::stop_token cancel, liveRun& l, Script script, const RunRequest& req,
                     const Host& host);
  // Ends a run whose task faulted: the fault line, "failed" with -1, the history saved.
  void fault(liveRun& l, const std::string& what);
  bool closing() const;

  Store& store_;
  std::function<Time()> clock_;
  Executors exec_;
  std::string localOS_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<liveRun>> live_;
  bool closing_ = false;  // set by Shutdown; guarded by mu_

  TaskGroup tasks_;  // run tasks still going
};

}  // namespace tess
