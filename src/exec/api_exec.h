#pragma once

#include "exec/executor.h"

namespace tess {

/// Runs a script for API-test scripts (language api), sent from this machine; see Executor for the contract.
ExecResult execAPI(const ExecCall& call);

}  // namespace tess
