#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/result.h"
#include "exec/run_request.h"
#include "store/records.h"

namespace tess {

class Store;
class LiveRun;

/// Everything an executor receives for one run. The references stay valid for the call.
struct ExecCall {
  /// The store, for script contents (`ScriptContent`) and the data directory.
  Store& store;
  /// The run's cancellation: test it, wait on it, or register a std::stop_callback that
  /// aborts what the executor is blocked in.
  std::stop_token cancel;
  /// The run: `emit` every line, or hand a `LineWriter` over it to a client.
  LiveRun& live;
  /// A copy of the script, with its companion-file list completed by the repair.
  const Script& script;
  /// The request, its `env` holding the service variables.
  const RunRequest& req;
  /// A copy of the target host with its password; empty for "local".
  const Host& host;
};

/// What an executor returns: the exit code (-1 when there is none) and an error or none.
struct ExecResult {
  int64_t exitCode = -1;
  std::optional<Error> err;

  /// -1 and `e`.
  static ExecResult fail(Error e) { return {-1, std::move(e)}; }
  /// `code` and no error.
  static ExecResult exited(int64_t code) { return {code, std::nullopt}; }
};

/// One way of carrying a run out. Runs on the run's own task; may block until the work ends.
/// Cancellation: return -1 without an error once the stop was requested (the Runner reports
/// "canceled" in any case once it was).
using Executor = std::function<ExecResult(const ExecCall&)>;

/// The executors the Runner dispatches to, first match wins: `api` for API-test scripts,
/// `local` for the target "local", `winrm` for Windows hosts reached over WinRM, `ssh` for
/// every other host.
struct Executors {
  Executor api;
  Executor local;
  Executor winrm;
  Executor ssh;
};

/// The production executors: execAPI, execLocal, execWinRM and execSSH.
Executors defaultExecutors();

}  // namespace tess
