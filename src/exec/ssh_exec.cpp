#include "exec/ssh_exec.h"

namespace tess {

// The SSH executor is built in its own change; until then a run that reaches it fails
// with a message that says so instead of doing something else.
ExecResult execSSH(const ExecCall&) { return ExecResult::fail(Error("SSH 执行器尚未接入")); }

}  // namespace tess
