#pragma once

namespace tess {

class API;

/// Probes every host at once, one task per host, each marked "probing" first and then given
/// its verdict; returns when the last probe has ended. Start-up and POST /api/hosts/probe.
void probeHosts(API& api);

}  // namespace tess
