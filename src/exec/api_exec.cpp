#include "exec/api_exec.h"

namespace tess {

// The API-test executor is built in its own change; until then a run that reaches it fails
// with a message that says so instead of doing something else.
ExecResult execAPI(const ExecCall&) { return ExecResult::fail(Error("API 测试执行器尚未接入")); }

}  // namespace tess
