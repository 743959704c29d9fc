#pragma once

#include "exec/executor.h"

namespace tess {

/// Runs a script for Linux hosts and Windows hosts whose transport is not WinRM; see Executor for the contract.
ExecResult execSSH(const ExecCall& call);

}  // namespace tess
