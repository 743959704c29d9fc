#pragma once

#include <chrono>

#include "exec/executor.h"
#include "platform/process.h"

namespace tess {

/// How long a cancelled child gets between the polite request and the forced end.
struct StreamTimings {
  /// From the cancellation (SIGTERM to the process group) to SIGKILL of the group.
  std::chrono::milliseconds grace{2000};
  /// From SIGKILL to giving up on pipes that processes outside the group still hold.
  std::chrono::milliseconds abandon{500};
};

/// Starts `spec`, emits the lines of both output streams into the run as they are read (lines
/// up to kMaxLine whole, longer ones in pieces), waits for both streams to end and the child
/// to exit, and answers: -1 when cancelled; the exit status; or -1 and the error. Cancelling
/// ends the child's whole process group.
ExecResult streamCmd(std::stop_token cancel, LiveRun& live, const ProcessSpec& spec,
                     const StreamTimings& timings = {});

}  // namespace tess
