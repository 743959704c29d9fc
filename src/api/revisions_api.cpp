// The revision endpoints of a script: list, read one, restore one.
#include "api/api.h"
#include "api/handlers.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "store/store.h"

namespace tess {
namespace handlers {

// GET /api/scripts/{id}/revisions: [] for a script that never changed or does not exist.
void listRevisions(API& api, http::Request& req, http::Response& res) {
  writeJSON(res, jsonArray(api.store.Revisions(req.param("id"))));
}

// GET /api/scripts/{id}/revisions/{rev}
void getRevision(API& api, http::Request& req, http::Response& res) {
  Result<std::string> content = api.store.RevisionContent(req.param("id"), req.param("rev"));
  if (!content) {
    writeErr(res, 404, content.error().message);
    return;
  }
  writeJSON(res, JsonMap{{"content", std::move(*content)}});
}

// POST /api/scripts/{id}/revisions/{rev}/restore
void restoreRevision(API& api, http::Request& req, http::Response& res) {
  if (Status st = api.store.RestoreRevision(req.param("id"), req.param("rev")); !st.ok()) {
    writeErr(res, 400, st.error().message);
    return;
  }
  writeOK(res);
}

}  // namespace handlers

}  // namespace tess
