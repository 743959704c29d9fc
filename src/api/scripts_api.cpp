// The script endpoints: list, read, save (filling a new script's defaults and enforcing the
// language rules) and delete.
#include "api/api.h"
#include "api/handlers.h"
#include "api/json_list.h"
#include "api/json_reply.h"
#include "core/ids.h"
#include "core/paths.h"
#include "exec/run_request.h"
#include "store/catalog.h"
#include "store/store.h"

namespace tess {
namespace {

// The body of a save: {"script": Script, "content": text}; false when it has another shape.
bool readSaveBody(const Json& body, tess::Script& script, std::string& content) {
  if (!body.is_object() && !body.is_null()) return false;
  if (const Json* s = findKey(body, "script")) {
    if (!fromJson(*s, script).ok()) return false;
  }
  return readField(body, "content", content).ok();
}

}  // namespace

namespace handlers {

// GET /api/scripts
void listScripts(API& api, http::Request&, http::Response& res) {
  // The list is the largest answer the page loads; the store keeps its text between changes.
  writeJSONText(res, *api.store.ScriptsJson());
}

// GET /api/scripts/{id}
void getScript(API& api, http::Request& req, http::Response& res) {
  std::optional<tess::Script> s = api.store.Script(req.param("id"));
  if (!s) {
    writeErr(res, 404, "脚本不存在");
    return;
  }
  Result<std::string> content = api.store.ScriptContent(s->file);
  if (!content) {
    writeErr(res, 500, content.error().message);
    return;
  }
  writeJSON(res, JsonMap{{"content", std::move(*content)}, {"script", toJson(*s)}});
}

// POST /api/scripts
void saveScript(API& api, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeBody(req, res, body, kTextBodyLimit)) return;
  tess::Script s;
  std::string content;
  if (!readSaveBody(body, s, content)) {
    writeErr(res, 400, "请求格式错误");
    return;
  }
  if (s.file.empty()) {
    writeErr(res, 400, "缺少文件名");
    return;
  }
  fillLangAndOS(s);
  // The id names the script's revision folder and is a path element of its URL: "." and ".."
  // would be folded away by the router, so such a script could never be read or deleted.
  if (!s.id.empty() && !isUsableId(s.id)) {
    writeErr(res, 400, "脚本 ID 无效");
    return;
  }
  if (s.id.empty()) {
    s.id = newID("sc");
    s.custom = true;
  }
  if (s.timeoutSec < 0 || s.timeoutSec > kMaxTimeoutSec) {
    writeErr(res, 400, "时间限制需在 0~" + std::to_string(kMaxTimeoutSec) + " 秒之间");
    return;
  }
  if (Status st = validateLang(s.lang, s.file, s.os); !st.ok()) {
    writeErr(res, 400, st.error().message);
    return;
  }
  // Every companion entry is a path below scripts/ that a later delete removes: one that the
  // confinement refuses (a control character, nothing usable left) must not be stored.
  for (const std::string& f : s.files) {
    if (cleanRel(f).empty()) {
      writeErr(res, 400, "invalid script path \"" + f + "\"");
      return;
    }
  }
  if (s.app.empty()) s.app = "general";
  if (s.category.empty()) s.category = "tool";
  if (s.risk.empty()) s.risk = "change";
  if (s.name.empty()) s.name = s.file;
  if (Status st = api.store.UpsertScript(content, s); !st.ok()) {
    writeErr(res, st.error());
    return;
  }
  // The answer is the script as sent and completed here; the stored one may differ in its
  // confined `file` and a filled-in `files`.
  writeJSON(res, toJson(s));
}

// DELETE /api/scripts/{id}
void deleteScript(API& api, http::Request& req, http::Response& res) {
  if (Status st = api.store.DeleteScript(req.param("id")); !st.ok()) {
    writeErr(res, 404, st.error().message);
    return;
  }
  writeOK(res);
}

}  // namespace handlers

}  // namespace tess
