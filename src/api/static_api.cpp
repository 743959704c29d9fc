#include "api/api.h"
#include "api/handlers.h"
#include "api/web_fs.h"
#include "http/static_files.h"

namespace tess {
namespace handlers {

// Every request no other route takes, whatever its method: the built-in web interface.
// The page and its assets change with each build, so the browser keeps no copy.
void serveStatic(API&, http::Request& req, http::Response& res) {
  res.setHeader("Cache-Control", "no-store");
  http::serveTree(kWebFS, req, res);
}

}  // namespace handlers

}  // namespace tess
