/*
 * Runs the HTTP server with retries, stopping once it is closed or the attempts run out.
 */
#include "app/listen_loop.h"

#include <thread>

namespace tess {

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

Status runListenLoop(http::Server& server, const std::string& addr, const ListenLoopOptions& opts) {
  for (int failed = 0;;) {
    Status st = server.listenAndServe(addr);
    if (st.ok() || server.closed()) return {};
    if (++failed >= opts.attempts) return st;
    opts.delay(opts.pause);
    // A close during the pause ends the loop without another listen.
    if (server.closed()) return {};
  }
}

}  // namespace tess
