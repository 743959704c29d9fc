#include "exec/winrm_exec.h"

namespace tess {

// The WinRM executor is built in its own change; until then a run that reaches it fails
// with a message that says so instead of doing something else.
ExecResult execWinRM(const ExecCall&) { return ExecResult::fail(Error("WinRM 执行器尚未接入")); }

}  // namespace tess
