#pragma once

#include <optional>

#include "core/json.h"
#include "core/result.h"
#include "store/records.h"

namespace tess {

/// What a caller asks the Runner for: the body of POST /api/runs, or what the scheduler builds.
struct RunRequest {
  std::string scriptId;
  /// "local" for this machine, else a host id.
  std::string target;
  /// The argument line as one text.
  std::string args;
  /// Extra environment variables for the script.
  StrMap env;
  /// Batch identifier ("batch-<ms>") or empty.
  std::string group;
  /// "", "batch" or "schedule".
  std::string origin;
  /// A registered service whose SERVICE_* variables are injected.
  std::string serviceId;
  /// The run's time limit in seconds (0: none); absent means the script's own.
  std::optional<int64_t> timeoutSec;
};

/// The longest time limit a script or a run may carry: seven days.
inline constexpr int64_t kMaxTimeoutSec = 7 * 24 * 3600;

/// The target name of the machine the program runs on.
inline constexpr char kLocalTarget[] = "local";

/// The request's JSON form, keys in field order.
Json toJson(const RunRequest& v);
/// Reads a request; keys match without regard to case, unknown keys are ignored.
Status fromJson(const Json& j, RunRequest& v);

}  // namespace tess
