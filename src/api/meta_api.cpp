#include "api/api.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "core/version.h"
#include "platform/desktop.h"
#include "platform/utf8_paths.h"
#include "store/store.h"

namespace tess {
namespace handlers {

// GET /api/meta: what the page shows about the program and where it keeps its data.
void meta(API& api, http::Request&, http::Response& res) {
  writeJSON(res, JsonMap{
                     {"dataDir", utf8FromPath(api.store.Dir())},
                     {"localOS", localOS()},
                     {"name", kDisplayName},
                     {"version", kVersion},
                 });
}

}  // namespace handlers

}  // namespace tess
