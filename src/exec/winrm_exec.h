#pragma once

#include "exec/executor.h"

namespace tess {

/// Runs a script for Windows hosts whose transport is WinRM; see Executor for the contract.
ExecResult execWinRM(const ExecCall& call);

}  // namespace tess
