// Single scripts and documents in and out: the script package download and upload (a package
// or a bare script file), the Markdown download and upload.
#include <string>

#include "api/api.h"
#include "api/download.h"
#include "api/handlers.h"
#include "api/json_reply.h"
#include "core/log.h"
#include "http/url.h"
#include "store/store.h"
#include "transfer/script_package.h"

namespace tess {
namespace {

// The page percent-encodes the file name itself before putting it in the query, so the value
// is decoded once more; a malformed escape leaves no name.
std::string uploadName(http::Request& req) {
  return http::unescapeQuery(req.query("name")).value_or("");
}

// Reads an upload of at most 16 MiB. A larger one is refused rather than cut off, which would
// store a truncated script or document as if it were whole.
bool readUpload(http::Request& req, http::Response& res, std::string_view& body) {
  Result<std::string_view> b = req.body(kMaxFileUpload);
  if (!b) {
    if (b.error().is(ErrorKind::TooLarge)) {
      writeErr(res, 400, "读取文件失败: 文件超过 16 MiB");
    } else {
      writeErr(res, 400, "读取文件失败");
    }
    return false;
  }
  body = *b;
  return true;
}

}  // namespace

namespace handlers {

// GET /api/scripts/{id}/export
void scriptExport(API& api, http::Request& req, http::Response& res) {
  std::optional<tess::Script> s = api.store.Script(req.param("id"));
  if (!s) return writeErr(res, 404, "脚本不存在");
  if (!api.store.ScriptContent(s->file)) return writeErr(res, 404, "脚本文件缺失");
  res.setHeader("Content-Type", "application/zip");
  setAttachment(res, lastElement(s->file) + ".zip");
  if (req.method() == "HEAD") return;
  if (Status st = exportScript(api.store, *s, responseSink(res)); !st)
    logLine("导出脚本失败: " + st.error().message);
}

// POST /api/scripts/import
void scriptImport(API& api, http::Request& req, http::Response& res) {
  std::string_view body;
  if (!readUpload(req, res, body)) return;
  ImportOutcome<tess::Script> out = importScript(api.store, body, uploadName(req));
  if (!out.ok()) return writeErr(res, out.status, out.error);
  writeJSON(res, toJson(out.record));
}

// GET /api/docs/{id}/export
void docExport(API& api, http::Request& req, http::Response& res) {
  Result<DocText> d = api.store.DocContent(req.param("id"));
  if (!d) return writeErr(res, 404, "文档不存在");
  res.setHeader("Content-Type", "text/markdown; charset=utf-8");
  setAttachment(res, lastElement(d->doc.file));
  res.write(d->content);
}

// POST /api/docs/import
void docImport(API& api, http::Request& req, http::Response& res) {
  std::string_view body;
  if (!readUpload(req, res, body)) return;
  ImportOutcome<Doc> out = importDoc(api.store, body, uploadName(req));
  if (!out.ok()) return writeErr(res, out.status, out.error);
  writeJSON(res, toJson(out.record));
}

}  // namespace handlers

}  // namespace tess
