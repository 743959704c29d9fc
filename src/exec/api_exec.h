#pragma once

#include <chrono>

#include "exec/executor.h"

namespace tess {

/// Most body bytes read from each response of an API-test run.
inline constexpr int64_t kAPIBodyCap = 1 << 20;
/// Limit for one request of an API-test run, from sending to the end of the body.
inline constexpr std::chrono::milliseconds kAPIRequestTimeout{30'000};

/// The limits of each request of an API-test run.
struct APILimits {
  std::chrono::milliseconds timeout = kAPIRequestTimeout;
  int64_t bodyCap = kAPIBodyCap;
};

/// Runs an API-test document (language api) from this machine: its requests one after the
/// other, each checked against its expectations, with values carried on through variables.
/// Exit code 0 when every request passed, 1 otherwise; -1 with an error for a document that
/// cannot be used; -1 without an error once cancelled (the request in flight is aborted).
ExecResult execAPI(const ExecCall& call);

/// execAPI with other limits, for tests that cannot wait 30 s for a time-out.
ExecResult execAPIWith(const ExecCall& call, const APILimits& limits);

}  // namespace tess
