#include "api/api.h"

#include "api/json_reply.h"
#include "api/route_table.h"
#include "core/log.h"
#include "http/cross_site.h"

namespace tess {

http::Router API::Routes() {
  http::Router router;
  // A page of another site may send requests to us through the operator's browser; only our
  // own page (same origin) and clients without an Origin (curl, scripts) get through.
  router.setGuard([](http::Request& req, http::Response& res) {
    if (!http::crossSiteRequest(req)) return true;
    writeErr(res, 403, "跨站请求被拒绝");
    return false;
  });
  for (const RouteEntry& e : routeTable()) {
    Status st = router.handle(
        e.pattern,
        [this, fn = e.fn](http::Request& req, http::Response& res) { fn(*this, req, res); });
    if (!st.ok()) logLine(st.error().message);
  }
  return router;
}

}  // namespace tess
