#pragma once

namespace tess {

class API;

/// One tick of the schedule loop at the API's clock: follow-ups and due starts. The shell calls
/// it every 15 seconds on one task, so ticks never overlap.
void schedTick(API& api);

}  // namespace tess
